// The dialogs about one identity: make one, rename it, remove it (saying
// what goes with it), and show its card to give to others.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../../src/i18n";
import { Dialog } from "../../../src/ui/Dialog";
import { Icon } from "../../../src/ui/Icon";
import { Field, Spinner } from "../../../src/ui/parts";
import { cardFileName, cardText } from "../card";
import { hexOf } from "../../../src/bridge/hash";
import { id, type App, type Identity } from "../data";
import { act, attempt, done } from "../hooks";
import { copyText, saveText } from "../parts";
import { nameTooLong } from "../limits";
import { QrCode } from "../qr";
import { CARD_OP } from "../queries";


// Gives an app an identity, with all its contacts: an app that is not an
// admin sees no contact of an identity until it is told which, and one
// given an identity is meant to work with it. The Apps screen narrows it.
export async function grantIdentity(qsid: string, uid: string): Promise<boolean> {
  if (!(await act("app.grantIdentity", [id(qsid), id(uid)], "dashboard.apps.grantFailed"))) return false;
  return !!(await act("app.setContacts", [id(qsid), id(uid), { mode: "all", contacts: [] }], "dashboard.apps.contactsFailed"));
}

// Grants the identity to each chosen app; the failures are shown, the
// rest done.
export async function grantTo(uid: string, apps: App[]): Promise<void> {
  for (const app of apps) await grantIdentity(app.qsid, uid);
}

// The apps to hand an identity to: every one offered, less those the
// person unticked (the list may arrive after the dialog opened).
export function AppChoice({ apps, left, setLeft }: { apps: App[]; left: Set<string>; setLeft: (s: Set<string>) => void }) {
  if (apps.length === 0) return null;
  return (
    <fieldset class="fieldset" data-testid="identity-apps">
      <legend>{t("dashboard.identity.useIn")}</legend>
      {apps.map((a) => (
        <label class="check">
          <input type="checkbox" data-testid={`identity-app-${a.name}`} checked={!left.has(a.qsid)}
            onChange={(e) => {
              const next = new Set(left);
              if ((e.target as HTMLInputElement).checked) next.delete(a.qsid);
              else next.add(a.qsid);
              setLeft(next);
            }} />
          {a.name}
        </label>
      ))}
    </fieldset>
  );
}

// Makes an identity named `name` and hands it to `apps`; the core's text
// when it was refused.
export async function makeIdentity(name: string, apps: App[]): Promise<string | undefined> {
  const r = await attempt("identity.create", [name]);
  if ("error" in r) return r.error;
  const uid = hexOf((r.data as { uid?: unknown } | undefined)?.uid);
  if (uid) await grantTo(uid, apps);
  done("dashboard.identity.created", { name });
  return undefined;
}

// Makes an identity and hands it to the apps chosen (all offered ones at
// first: on a new machine that is Ostrel).
export function CreateIdentity({ apps, onClose }: { apps: App[]; onClose: () => void }) {
  const [name, setName] = useState("");
  const [left, setLeft] = useState(() => new Set<string>());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const tooLong = nameTooLong(name);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!name.trim() || tooLong) return;
    setBusy(true);
    const refused = await makeIdentity(name.trim(), apps.filter((a) => !left.has(a.qsid)));
    if (refused) {
      setError(refused);
      setBusy(false);
      return;
    }
    onClose();
  };
  return (
    <Dialog title={t("dashboard.identity.createTitle")} onClose={onClose} busy={busy} testId="identity-create-dialog"
      footer={
        <>
          <button type="button" class="btn" onClick={onClose} disabled={busy}>{t("common.cancel")}</button>
          <button type="submit" form="identity-create-form" class="btn btn-primary" data-testid="identity-create-submit" disabled={busy || !name.trim() || !!tooLong}>
            {busy && <Spinner />}
            {t("dashboard.identity.create")}
          </button>
        </>
      }>
      <form id="identity-create-form" class="stack" onSubmit={submit}>
        <p class="text-muted">{t("dashboard.identity.createLead")}</p>
        <Field id="identity-name" label={t("dashboard.identity.name")} required hint={t("dashboard.identity.nameHint")}
          error={tooLong ?? error}>
          <input id="identity-name" class="input" data-testid="identity-name" data-autofocus value={name} autocomplete="off"
            onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </Field>
        <AppChoice apps={apps} left={left} setLeft={setLeft} />
      </form>
    </Dialog>
  );
}

export function RenameIdentity({ identity, onClose }: { identity: Identity; onClose: () => void }) {
  const [name, setName] = useState(identity.name);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const tooLong = nameTooLong(name);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!name.trim() || tooLong) return;
    setBusy(true);
    const r = await attempt("identity.update", [id(identity.uid), { name: name.trim() }]);
    setBusy(false);
    if ("error" in r) return setError(r.error);
    done("dashboard.identity.renamed", { name: name.trim() });
    onClose();
  };
  return (
    <Dialog title={t("dashboard.identity.renameTitle", { name: identity.name })} onClose={onClose} busy={busy} testId="identity-rename-dialog"
      footer={
        <>
          <button type="button" class="btn" onClick={onClose} disabled={busy}>{t("common.cancel")}</button>
          <button type="submit" form="identity-rename-form" class="btn btn-primary" data-testid="identity-rename-submit" disabled={busy || !name.trim() || !!tooLong}>
            {t("common.save")}
          </button>
        </>
      }>
      <form id="identity-rename-form" onSubmit={submit}>
        <Field id="identity-rename" label={t("dashboard.identity.name")} required error={tooLong ?? error}>
          <input id="identity-rename" class="input" data-testid="identity-rename" data-autofocus value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </Field>
      </form>
    </Dialog>
  );
}

// Removing an identity takes its keys off this device: say so, with what
// else goes, and ask for its name to be typed when this device is the only
// one that can sign for it.
export function RemoveIdentity({ identity, apps, onClose }: { identity: Identity; apps: App[]; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | undefined>();
  const users = apps.filter((a) => a.identities.includes(identity.uid)).map((a) => a.name);
  const onlyHere = identity.local && identity.hosts.length <= 1;
  const confirmed = !onlyHere || typed.trim() === identity.name.trim();
  const remove = async () => {
    setBusy(true);
    const r = await attempt("identity.remove", [id(identity.uid)]);
    setBusy(false);
    if ("error" in r) return setError(r.error);
    if (r.data !== true) return setError(t("dashboard.identity.removeRefused"));
    done("dashboard.identity.removed", { name: identity.name });
    onClose();
  };
  return (
    <Dialog title={t("dashboard.identity.removeTitle", { name: identity.name })} onClose={onClose} busy={busy} testId="identity-remove-dialog"
      footer={
        <>
          <button type="button" class="btn" onClick={onClose} disabled={busy}>{t("common.cancel")}</button>
          <button type="button" class="btn btn-danger" data-testid="identity-remove-confirm" disabled={busy || !confirmed} onClick={remove}>
            {busy && <Spinner />}
            {t("dashboard.identity.remove")}
          </button>
        </>
      }>
      <p>{t(identity.local ? "dashboard.identity.removeLeadLocal" : "dashboard.identity.removeLeadContact", { name: identity.name })}</p>
      <ul class="lost" data-testid="identity-remove-lost">
        {identity.local && <li>{t("dashboard.identity.loseKeys", { count: identity.signers.length })}</li>}
        {identity.contacts.length > 0 && <li>{t("dashboard.identity.loseContacts", { count: identity.contacts.length })}</li>}
        {identity.local && <li>{t("dashboard.identity.loseRequests")}</li>}
        {users.length > 0 && <li>{t("dashboard.identity.loseApps", { apps: users.join(", ") })}</li>}
        {onlyHere && <li class="danger">{t("dashboard.identity.loseForever", { name: identity.name })}</li>}
      </ul>
      {onlyHere && (
        <Field id="identity-remove-name" label={t("dashboard.identity.typeName", { name: identity.name })} error={error}>
          <input id="identity-remove-name" class="input" data-testid="identity-remove-name" value={typed} autocomplete="off"
            onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
        </Field>
      )}
      {!onlyHere && error && <p class="field-error" role="alert">{error}</p>}
    </Dialog>
  );
}

// The card of a local identity: its text to copy, a file to save, and the
// same as a QR code.
export function MyCard({ identity, onClose }: { identity: Identity; onClose: () => void }) {
  const [text, setText] = useState<string | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [copied, setCopied] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    void attempt(CARD_OP, [id(identity.uid)]).then((r) => {
      if ("error" in r) setError(r.error);
      else if (r.data instanceof Uint8Array) setText(cardText(r.data));
      else setError(t("dashboard.card.noCard"));
    });
  }, [identity.uid]);
  const copy = async () => {
    if (!text) return;
    setCopied(await copyText(text, field.current));
  };
  return (
    <Dialog title={t("dashboard.card.myTitle", { name: identity.name })} onClose={onClose} testId="my-card-dialog"
      footer={<button type="button" class="btn" data-testid="my-card-close" onClick={onClose}>{t("common.close")}</button>}>
      <p class="text-muted">{t("dashboard.card.myLead", { name: identity.name })}</p>
      {error ? (
        <p class="field-error" role="alert" data-testid="my-card-error">{t("dashboard.card.failed", { error })}</p>
      ) : !text ? (
        <p class="row"><Spinner /> {t("dashboard.card.making")}</p>
      ) : (
        <>
          <div class="qr-frame">
            <QrCode text={text} label={t("dashboard.card.qrLabel", { name: identity.name })} testId="my-card-qr" />
          </div>
          <textarea ref={field} class="textarea mono" data-testid="my-card-text" rows={4} readOnly value={text}
            aria-label={t("dashboard.card.textLabel")} onFocus={(e) => (e.target as HTMLTextAreaElement).select()} />
          <div class="row">
            <button type="button" class="btn btn-primary" data-testid="my-card-copy" data-copied={String(copied)} onClick={copy}>
              <Icon name={copied ? "check" : "link"} size="sm" />
              {t(copied ? "dashboard.card.copied" : "dashboard.card.copy")}
            </button>
            <button type="button" class="btn" data-testid="my-card-save" onClick={() => saveText(text, cardFileName(identity.name))}>
              <Icon name="download" size="sm" />
              {t("dashboard.card.save")}
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}
