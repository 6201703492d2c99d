// Pieces the forum screens share: the score control, the label and fallacy
// summary of a post or comment, the remaining-characters counter and the
// withdraw confirmation.
import { useState } from "preact/hooks";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { Spinner } from "../ui/parts";
import { chars, trimSpace } from "../app/text";
import { type Summary } from "./data";

// Up and down, each a toggle: the same score again withdraws it.
export function ScoreControl({ id, summary, onScore, busy }: { id: string; summary?: Summary; onScore: (score: 1 | -1) => void; busy?: boolean }) {
  const up = summary?.scoreUp ?? 0;
  const down = summary?.scoreDown ?? 0;
  const mine = summary?.myScore ?? 0;
  return (
    <div class="score" data-testid={`score-${id}`} data-up={up} data-down={down} data-mine={mine}>
      <button type="button" class="score-btn" data-testid={`score-up-${id}`} aria-pressed={mine === 1} aria-label={t("action.forum.score.up.label")} title={t("action.forum.score.up.description")} disabled={busy} onClick={() => onScore(1)}>
        <Icon name="arrowUp" size="sm" />
        <span class="score-count">{up}</span>
      </button>
      <button type="button" class="score-btn" data-testid={`score-down-${id}`} aria-pressed={mine === -1} aria-label={t("action.forum.score.down.label")} title={t("action.forum.score.down.description")} disabled={busy} onClick={() => onScore(-1)}>
        <Icon name="arrowDown" size="sm" />
        <span class="score-count">{down}</span>
      </button>
    </div>
  );
}

// The labels and fallacies others gave, each with its count and how many of
// them came from the caller's contacts.
export function StatementChips({ id, summary }: { id: string; summary?: Summary }) {
  if (!summary || (!summary.labels.length && !summary.fallacies.length)) return null;
  return (
    <div class="statement-chips" data-testid={`statements-${id}`}>
      {summary.labels.map((l) => (
        <span class={`badge chip-label chip-${l.label}`} data-testid={`label-${id}-${l.label}`} data-count={l.count} data-contacts={l.byContacts} data-mine={String(l.mine)} title={t(`forums.label.${l.label}.explanation`)}>
          {t(`forums.label.${l.label}`)} · {l.count}
          {l.byContacts > 0 && <span class="chip-contacts">({t("forums.byContacts", { count: l.byContacts })})</span>}
        </span>
      ))}
      {summary.fallacies.map((f) => (
        <span class="badge chip-fallacy" data-testid={`fallacy-${id}-${f.fallacy}`} data-count={f.count} title={t(`forums.fallacy.${f.fallacy}.explanation`)}>
          {t(`forums.fallacy.${f.fallacy}`)} · {f.count}
        </span>
      ))}
    </div>
  );
}

// Characters left of a limit, counted as the backend counts them; the
// count turns into an error once over.
export function CharsLeft({ id, value, limit, trimmed }: { id: string; value: string; limit: number; trimmed?: boolean }) {
  const left = limit - chars(trimmed ? trimSpace(value) : value);
  return (
    <span class={`chars-left${left < 0 ? " over" : ""}`} id={id} data-testid={id} data-left={left} aria-live="polite">
      {left < 0 ? t("forums.chars.over", { count: -left }) : t("forums.chars.left", { count: left })}
    </span>
  );
}

export function WithdrawDialog({ onConfirm, onClose }: { onConfirm: () => Promise<void>; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  return (
    <Dialog
      title={t("forums.withdraw.title")}
      onClose={onClose}
      testId="forum-withdraw-dialog"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" disabled={busy} onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="button" class="btn btn-danger" data-testid="forum-withdraw-confirm" disabled={busy} onClick={async () => (setBusy(true), await onConfirm(), setBusy(false), onClose())}>
            {busy && <Spinner />}
            {t("forums.withdraw")}
          </button>
        </>
      }
    >
      <p>{t("forums.withdraw.message")}</p>
    </Dialog>
  );
}
