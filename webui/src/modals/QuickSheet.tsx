// The quick sheet on one post or comment: its score, labels and fallacies
// as everyone and one's contacts gave them, one's own statements (each a
// toggle: the same statement again withdraws it), a note on the item, and
// one's notes about its author.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { Hash } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal } from "../app/navigation";
import { usePersonName } from "../discussions/CommentItem";
import { chars, trimSpace } from "../app/text";
import { call, FALLACIES, LABELS, LIMITS, react, statements, withdraw, type Reaction, type Row, type Summary } from "../forums/data";
import { CharsLeft, ScoreControl } from "../forums/parts";
import { text } from "../discussions/data";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { SkeletonList, Spinner } from "../ui/parts";
import "../forums/forums.css";

// "forumPost:<hash>:<author uid>" or "forumComment:…".
function parseSubject(v: string | undefined): { type: "forumPost" | "forumComment"; hash: string; author?: string } | undefined {
  const [type, hash, author] = (v ?? "").split(":");
  if ((type !== "forumPost" && type !== "forumComment") || !/^[0-9a-f]{64}$/.test(hash ?? "")) return undefined;
  return { type, hash, author: /^[0-9a-f]{64}$/.test(author ?? "") ? author : undefined };
}

export function QuickSheet() {
  const s = useAppState();
  const me = activeIdentity(s);
  const forum = s.openForum;
  const subject = parseSubject(s.modalSubject);
  const [summary, setSummary] = useState<Summary | undefined>();
  const [notes, setNotes] = useState<Row[] | undefined>();
  const [note, setNote] = useState("");
  const [authorNote, setAuthorNote] = useState("");
  const [needNote, setNeedNote] = useState(false);
  const [busy, setBusy] = useState(false);
  const [tick, setTick] = useState(0);
  const authorName = usePersonName(subject?.author);

  useEffect(() => {
    if (!me || !forum || !subject) return;
    let live = true;
    statements(me.uid, forum, [subject.hash]).then((m) => live && setSummary(m.get(subject.hash) ?? { subject: subject.hash, scoreUp: 0, scoreDown: 0, myScore: 0, labels: [], fallacies: [], mine: [] }));
    if (subject.author) {
      call("forum.notes", { uid: uidBytes(me.uid), key: Hash.fromHex(forum), subject: Hash.fromHex(subject.author) }, "rpcError.loadStatements").then((d) => live && setNotes(Array.isArray(d) ? (d as Row[]) : []));
    }
    return () => void (live = false);
  }, [me?.uid, forum, s.modalSubject, tick, s.documentsChangedAt]);

  if (!me || !forum || !subject) return null;
  const act = async (r: Reaction, about: "item" | "author" = "item") => {
    setBusy(true);
    const done = about === "author" ? await react(me.uid, forum, "identity", subject.author!, r) : await react(me.uid, forum, subject.type, subject.hash, r);
    setBusy(false);
    if (done !== undefined) {
      if (r.kind === "mark") (about === "author" ? setAuthorNote : setNote)("");
      setNeedNote(false);
      setTick((n) => n + 1);
    }
  };
  const label = (l: string) => {
    const mine = summary?.labels.find((x) => x.label === l)?.mine;
    if (l === "misleading" && !mine && !trimSpace(note)) return setNeedNote(true);
    void act({ kind: "decision", label: l, note: mine ? undefined : note });
  };
  const fallacyMine = (f: string) => summary?.mine.some((m) => m.kind === "annotation" && m.fallacy === f) ?? false;
  const noteOk = trimSpace(note) !== "" && chars(trimSpace(note)) <= LIMITS.note;
  const authorNoteOk = trimSpace(authorNote) !== "" && chars(trimSpace(authorNote)) <= LIMITS.note;

  return (
    <Dialog
      title={t(subject.type === "forumPost" ? "forums.sheet.aboutPost" : "forums.sheet.aboutComment")}
      onClose={closeModal}
      testId="quick-sheet"
      busy={busy}
      footer={
        <button type="button" class="btn" data-testid="quick-sheet-close" title={t("action.forum.sheet.close.description")} onClick={closeModal}>
          {t("common.close")}
        </button>
      }
    >
      {!summary ? (
        <SkeletonList rows={3} />
      ) : (
        <div class="stack sheet" data-testid="quick-sheet-body" data-subject={subject.hash}>
          <p class="field-hint">{t("forums.sheet.v0")}</p>
          <div class="row">
            <ScoreControl id={`sheet-${subject.hash}`} summary={summary} busy={busy} onScore={(score) => act({ kind: "score", score })} />
          </div>

          <section class="sheet-section">
            <h3 class="section-title">{t("action.forum.sheet.label.label")}</h3>
            <div class="sheet-chips">
              {LABELS.map((l) => {
                const entry = summary.labels.find((x) => x.label === l);
                return (
                  <button type="button" class="chip" data-testid={`sheet-label-${l}`} aria-pressed={entry?.mine === true} disabled={busy} title={t(`forums.label.${l}.explanation`)} onClick={() => label(l)}>
                    {t(`forums.label.${l}`)}
                    {entry && <span class="chip-count">{entry.count}</span>}
                    {entry && entry.byContacts > 0 && <span class="chip-contacts">{t("forums.byContacts", { count: entry.byContacts })}</span>}
                  </button>
                );
              })}
            </div>
            {needNote && <p class="field-error" role="alert" data-testid="sheet-note-needed">{t("forums.sheet.misleading.guidance")}</p>}
          </section>

          <section class="sheet-section">
            <h3 class="section-title">{t("forums.sheet.aboutReasoning")}</h3>
            <p class="field-hint">{t("forums.sheet.reasoning.hint")}</p>
            <div class="sheet-chips">
              {FALLACIES.map((f) => {
                const entry = summary.fallacies.find((x) => x.fallacy === f);
                return (
                  <button type="button" class="chip" data-testid={`sheet-fallacy-${f}`} aria-pressed={fallacyMine(f)} disabled={busy} title={t(`forums.fallacy.${f}.explanation`)} onClick={() => act({ kind: "annotation", fallacy: f, note: fallacyMine(f) ? undefined : note })}>
                    {t(`forums.fallacy.${f}`)}
                    {entry && <span class="chip-count">{entry.count}</span>}
                  </button>
                );
              })}
            </div>
          </section>

          <section class="sheet-section">
            <label class="field-label" for="sheet-note">
              {t("forums.sheet.note.optional")}
            </label>
            <textarea id="sheet-note" class="textarea sheet-note" data-testid="sheet-note" placeholder={t("forums.sheet.note.placeholder")} value={note} onInput={(e) => setNote((e.target as HTMLTextAreaElement).value)} />
            <div class="row">
              <CharsLeft id="sheet-note-left" value={note} limit={LIMITS.note} trimmed />
              <span class="spacer" />
              <button type="button" class="btn btn-sm" data-testid="sheet-note-save" disabled={!noteOk || busy} title={t("action.forum.sheet.note.save.description")} onClick={() => act({ kind: "mark", note })}>
                {busy && <Spinner />}
                {t("forums.sheet.note.save")}
              </button>
            </div>
          </section>

          {summary.mine.length > 0 && (
            <section class="sheet-section">
              <h3 class="section-title">{t("forums.sheet.mine")}</h3>
              <ul class="list sheet-mine" data-testid="sheet-mine">
                {summary.mine.map((m) => (
                  <li class="list-item">
                    <span class="list-item-main">
                      <span class="list-item-title">{describe(m)}</span>
                      {text(m.note) && <span class="list-item-meta wrap">{text(m.note)}</span>}
                    </span>
                    <button type="button" class="btn btn-ghost btn-sm" data-testid={`sheet-undo-${hexOf(m.hash)}`} title={t("action.forum.statement.undo.description")} disabled={busy} onClick={async () => (setBusy(true), await withdraw(me.uid, hexOf(m.hash)!), setBusy(false), setTick((n) => n + 1))}>
                      {t("action.forum.statement.undo.label")}
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          )}

          {subject.author && (
            <section class="sheet-section" data-testid="sheet-author">
              <h3 class="section-title">
                {t("forums.sheet.aboutAuthor")} · <span class="sheet-author-name">{authorName}</span>
              </h3>
              {notes && notes.length > 0 && (
                <ul class="list sheet-mine" data-testid="sheet-author-notes">
                  {notes.map((n) => (
                    <li class="list-item">
                      <span class="list-item-main">
                        <span class="list-item-meta wrap">{text(n.note) || (text(n.label) ? t(`forums.label.${text(n.label)}`) : "")}</span>
                      </span>
                    </li>
                  ))}
                </ul>
              )}
              <textarea class="textarea sheet-note" data-testid="sheet-author-note" aria-label={t("forums.sheet.note.title")} placeholder={t("forums.sheet.note.placeholder")} value={authorNote} onInput={(e) => setAuthorNote((e.target as HTMLTextAreaElement).value)} />
              <div class="row">
                <CharsLeft id="sheet-author-note-left" value={authorNote} limit={LIMITS.note} trimmed />
                <span class="spacer" />
                <button type="button" class="btn btn-sm" data-testid="sheet-author-note-save" disabled={!authorNoteOk || busy} onClick={() => act({ kind: "mark", note: authorNote }, "author")}>
                  {t("forums.sheet.note.save")}
                </button>
              </div>
            </section>
          )}
        </div>
      )}
    </Dialog>
  );
}

// One's own statement in words: its label, fallacy or score.
function describe(m: Row): string {
  const kind = text(m.kind);
  if (kind === "score") return t(m.score === -1 ? "action.forum.score.down.label" : "action.forum.score.up.label");
  if (kind === "annotation" && text(m.fallacy)) return t(`forums.fallacy.${text(m.fallacy)}`);
  if (text(m.label)) return t(`forums.label.${text(m.label)}`);
  return t("forums.sheet.note.title");
}
