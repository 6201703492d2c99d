// Adding a contact: someone's card (pasted, from a file, or scanned), which
// of this device's identities asks, and a message if the person wants one.
// Nothing is sent until the card reads as a card of someone else.
import { useMemo, useState } from "preact/hooks";
import { t } from "../../../src/i18n";
import { Dialog } from "../../../src/ui/Dialog";
import { Field, Spinner } from "../../../src/ui/parts";
import { contactCard, messageMeta, messageTooLong, readCardText, MESSAGE_MAX_BYTES, type CardProblem, type CardRead } from "../card";
import { CardInput } from "../CardInput";
import { overLimit } from "../limits";
import { id, type Identity } from "../data";
import { attempt, done } from "../hooks";
import { loadSent, saveSent, withSent } from "../outgoing";

export function problemText(problem: CardProblem): string {
  return t(`dashboard.card.problem.${problem}`);
}

// The core's refusal of a card, in words that say what to do; its own
// text follows.
export function refusalText(coreText: string): string {
  if (/signature/i.test(coreText)) return `${t("dashboard.card.problem.altered")} (${coreText})`;
  return t("dashboard.card.refused", { error: coreText });
}

export function readFor(text: string, own: Identity[]): CardRead {
  return contactCard(readCardText(text), own.map((i) => i.uid));
}

export function AddContact({ locals, all, onClose }: { locals: Identity[]; all: Identity[]; onClose: () => void }) {
  const [from, setFrom] = useState(locals[0]?.uid ?? "");
  const [text, setText] = useState("");
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<string | undefined>();
  // Every identity this device knows of its own, also those without a key
  // here, is "own" for this check.
  const read = useMemo(() => readFor(text, all.filter((i) => i.local)), [text, all]);
  const problem = text.trim() && "problem" in read ? problemText(read.problem) : undefined;
  const card = "card" in read ? read.card : undefined;
  const already = card ? locals.find((i) => i.uid === from)?.contacts.includes(card.uid) : false;
  const long = messageTooLong(message);

  const send = async (e: Event) => {
    e.preventDefault();
    if (!card || long || !from) return;
    setBusy(true);
    setRefusal(undefined);
    const meta = messageMeta(message);
    const args: unknown[] = [id(from), card.bytes];
    if (meta) args.push(meta);
    const r = await attempt("identity.contact.request.send", args);
    setBusy(false);
    if ("error" in r) return setRefusal(refusalText(r.error));
    saveSent(withSent(loadSent(), { luid: from, ruid: card.uid, name: card.name, kind: "contact", at: Date.now(), state: "sent" }));
    done("dashboard.contacts.sent", { name: card.name });
    onClose();
  };

  return (
    <Dialog title={t("dashboard.contacts.addTitle")} onClose={onClose} busy={busy} testId="add-contact-dialog"
      footer={
        <>
          <button type="button" class="btn" onClick={onClose} disabled={busy}>{t("common.cancel")}</button>
          <button type="submit" form="add-contact-form" class="btn btn-primary" data-testid="add-contact-send" disabled={busy || !card || long || !from || already}>
            {busy && <Spinner />}
            {t("dashboard.contacts.send")}
          </button>
        </>
      }>
      <form id="add-contact-form" class="stack" onSubmit={send}>
        <p class="text-muted">{t("dashboard.contacts.addLead")}</p>
        {locals.length > 1 && (
          <Field id="add-contact-from" label={t("dashboard.contacts.from")}>
            <select id="add-contact-from" class="select" data-testid="add-contact-from" value={from} onChange={(e) => setFrom((e.target as HTMLSelectElement).value)}>
              {locals.map((i) => (
                <option value={i.uid}>{i.name}</option>
              ))}
            </select>
          </Field>
        )}
        <CardInput id="add-contact-card" value={text} onInput={(v) => {
            setText(v);
            setRefusal(undefined);
          }} error={problem ?? refusal} />
        {/* One line about the card: whose it is, or that they are a contact already. */}
        {card && !problem && !refusal && (already ? (
          <p class="card-known" role="status" data-testid="add-contact-already">
            {t("dashboard.contacts.already", { name: card.name })}
          </p>
        ) : (
          <p class="card-found" data-testid="add-contact-found">
            {t("dashboard.contacts.found", { name: card.name })}
          </p>
        ))}
        <Field id="add-contact-message" label={t("dashboard.contacts.message")} hint={t("dashboard.contacts.messageHint")}
          error={long ? overLimit(message, MESSAGE_MAX_BYTES, "dashboard.contacts.messageTooLong") : undefined}>
          <textarea id="add-contact-message" class="textarea" data-testid="add-contact-message" rows={2} value={message}
            onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
        </Field>
      </form>
    </Dialog>
  );
}
