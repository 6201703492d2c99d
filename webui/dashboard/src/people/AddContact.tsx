// Adding a contact: someone's card (pasted, from a file, or scanned), which
// of this device's identities asks, and a message if the person wants one.
// Nothing is sent until the card reads as a card of someone else.
import { useMemo, useState } from "preact/hooks";
import { t } from "../../../src/i18n";
import { Dialog } from "../../../src/ui/Dialog";
import { Field, Spinner } from "../../../src/ui/parts";
import { contactCard, messageMeta, messageTooLong, readCardText, MESSAGE_MAX_BYTES, type CardCheck, type CardProblem, type CardRead } from "../card";
import { CardInput, useCardCheck } from "../CardInput";
import { overLimit } from "../limits";
import { id, type Identity } from "../data";
import { dash } from "../client";
import { attempt, done } from "../hooks";

export function problemText(problem: CardProblem, name = ""): string {
  return t(`dashboard.card.problem.${problem}`, { name });
}

// What a read card's problem, or its signature check, says to the person;
// undefined for a good card and while it is checked.
export function cardProblem(read: CardRead, check: CardCheck | "checking" | undefined): string | undefined {
  if ("problem" in read) return problemText(read.problem, read.name);
  if (check === "altered") return t("dashboard.card.problem.altered");
  if (check === "unchecked") return t("dashboard.card.problem.unchecked");
  return undefined;
}

// The core's refusal of a card, in words that say what to do. A signature
// it finds broken is a changed card, said as the page says it; any other
// refusal keeps the core's text, the only account of what went wrong.
export function refusalText(coreText: string): string {
  if (/signature/i.test(coreText)) return t("dashboard.card.problem.altered");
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
  const shape = "card" in read ? read.card : undefined;
  const check = useCardCheck(shape);
  const problem = text.trim() ? cardProblem(read, check) : undefined;
  // The card is named only once its signatures hold.
  const card = check === "good" ? shape : undefined;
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
    // The core lists it now; no signal says so.
    dash.reread("requests");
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
        {shape && check === "checking" && (
          <p class="row text-muted" data-testid="add-contact-checking"><Spinner /> {t("dashboard.card.checking")}</p>
        )}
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
