// The gatekeeper's question: a program wants a resource. Answered once
// (allow once, always allow, deny); it expires when the daemon's time runs
// out. Closing it leaves the question to the daemon.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { rpcOr } from "../app/rpc";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Spinner } from "../ui/parts";

type Row = Record<string, unknown>;
const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

function dismiss(question: unknown): void {
  // A newer question that arrived meanwhile stays.
  store.update((s) => void (s.gateAsk === question && (s.gateAsk = undefined)));
}

export function GateAskDialog() {
  const s = useAppState();
  const question = s.gateAsk;
  const q = (question ?? {}) as Row;
  const [left, setLeft] = useState<number | undefined>(typeof q.expires_in_secs === "number" ? q.expires_in_secs : undefined);
  const [sending, setSending] = useState(false);

  useEffect(() => {
    setLeft(typeof q.expires_in_secs === "number" ? q.expires_in_secs : undefined);
    setSending(false);
    if (typeof q.expires_in_secs !== "number") return;
    const end = Date.now() + q.expires_in_secs * 1000;
    const timer = setInterval(() => setLeft(Math.max(0, Math.ceil((end - Date.now()) / 1000))), 1000);
    return () => clearInterval(timer);
  }, [question]);

  const expired = left === 0;
  const answer = async (choice: "once" | "always" | "deny") => {
    setSending(true);
    const ok = await rpcOr("gate.ask.answer", [{ id: q.id, answer: choice }], "gate.rpcError.answer");
    setSending(false);
    if (ok) dismiss(question);
  };

  const program = text(q.comm) || t("common.unknown");
  return (
    <Dialog
      title={t("gate.ask.title")}
      testId="gate-ask"
      onClose={() => dismiss(question)}
      busy={sending}
      footer={
        <>
          <button type="button" class="btn btn-danger" data-testid="gate-ask-deny" disabled={sending || expired} onClick={() => answer("deny")}>
            {t("gate.ask.deny")}
          </button>
          <span class="spacer" />
          <button type="button" class="btn" data-testid="gate-ask-always" disabled={sending || expired} onClick={() => answer("always")}>
            {t("gate.ask.always")}
          </button>
          <button type="button" class="btn btn-primary" data-testid="gate-ask-once" disabled={sending || expired} onClick={() => answer("once")}>
            {sending && <Spinner />}
            {t("gate.ask.once")}
          </button>
        </>
      }
    >
      <div class="gate-question" data-question={text(q.id)}>
        <p data-testid="gate-ask-wants">
          <strong>{t("gate.ask.wantsResource", { program, gate: text(q.gate) || "?", resource: text(q.resource) || "?" })}</strong>
        </p>
        {text(q.subject) && (
          <p class="text-sm">
            <span class="text-muted">{t("gate.ask.program")}: </span>
            <code data-testid="gate-ask-subject">{text(q.subject)}</code>
          </p>
        )}
        {left !== undefined && (
          <p class={`text-sm ${expired ? "field-error" : "text-muted"}`} data-testid="gate-ask-expiry" data-expired={String(expired)}>
            {expired ? t("gate.ask.expired") : t("gate.ask.expiresIn", { seconds: left })}
          </p>
        )}
      </div>
    </Dialog>
  );
}
