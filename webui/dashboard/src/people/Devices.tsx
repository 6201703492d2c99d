// A further device for an identity. On the device that holds it, "add a
// device" opens a join window: a six-digit code that lasts a few minutes,
// shown with a QR code that carries the identity's card and the code; the
// new device's request then waits here to be accepted. On the new device,
// "join an identity" takes that card and code and a name for this device
// (one the identity's other devices do not go by), asks with a key of its
// own (a stand-in identity the core swaps for the joined one), shows the
// wait, and hands the identity to the chosen apps once it arrives. Each
// device names itself: its name is the core's host name, which the
// identity's devices list shows and a join request carries.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { hexOf } from "../../../src/bridge/hash";
import { t } from "../../../src/i18n";
import { Dialog } from "../../../src/ui/Dialog";
import { Icon } from "../../../src/ui/Icon";
import { Field, ProgressBar, Spinner } from "../../../src/ui/parts";
import { cardFileName, cardText, isJoinCode, joinMeta, joinText, normaliseCode, readCardText } from "../card";
import { CardInput, useCardCheck } from "../CardInput";
import { clock, deadlineOf, secondsLeft, spacedCode } from "../countdown";
import { hostOf, id, type App, type ContactRequest, type HostInfo, type Identity } from "../data";
import { cardDeviceNames, cutName, deviceNameTooLong, nameTaken, proposeDeviceName, sameDeviceName } from "../device_name";
import { answerRequest, attempt, done, useOutcome } from "../hooks";
import { nameTooLong } from "../limits";
import { dash } from "../client";
import { standInListed, standInMade } from "../outgoing";
import { Badge, copyText, JoinGuesses, saveText } from "../parts";
import { QrCode } from "../qr";
import { CARD_OP } from "../queries";
import { AppChoice, grantTo } from "./IdentityDialogs";
import { cardProblem, refusalText } from "./AddContact";

function useNow(active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

type WindowState =
  | { kind: "opening" }
  | { kind: "open"; code: string; deadline: number; card?: { qr: string; text: string } }
  | { kind: "expired" }
  | { kind: "locked" }
  | { kind: "joined"; device: string }
  | { kind: "failed"; error: string };

// The card as text to copy or a file to save, for a new device without a
// camera.
function GiveCard({ text, name }: { text: string; name: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <div class="row wrap center">
      <button type="button" class="btn btn-sm" data-testid="add-device-copy" data-copied={String(copied)} onClick={async () => setCopied(await copyText(text))}>
        <Icon name={copied ? "check" : "link"} size="sm" />
        {t(copied ? "dashboard.card.copied" : "dashboard.devices.copyCard")}
      </button>
      <button type="button" class="btn btn-sm" data-testid="add-device-save" onClick={() => saveText(text, cardFileName(name))}>
        <Icon name="download" size="sm" />
        {t("dashboard.card.save")}
      </button>
    </div>
  );
}

// This device's name, to change where it is shown: the name the core's
// host carries, which every device of the identity lists and a join
// request shows. `others` are the names of the identity's other devices,
// which it should not repeat.
export function DeviceName({ self, others, onRenamed }: { self: HostInfo; others: string[]; onRenamed: () => void }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(self.name);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const name = value.trim();
  const problem = !editing || !name
    ? undefined
    : deviceNameTooLong(name)
      ? nameTooLong(name)
      : nameTaken(name, others)
        ? t("dashboard.devices.nameTaken", { device: name })
        : undefined;
  const save = async (e: Event) => {
    e.preventDefault();
    if (!name || problem) return;
    setBusy(true);
    const r = await attempt("host.setName", [name]);
    setBusy(false);
    if ("error" in r) return setError(r.error);
    setEditing(false);
    setError(undefined);
    onRenamed();
  };
  if (!editing) {
    return (
      <span class="device-name" data-testid="device-name">
        <span data-testid="device-name-text">{self.name || t("dashboard.identity.unnamedDevice")}</span>
        <button type="button" class="icon-btn" data-testid="device-rename" aria-label={t("dashboard.devices.rename")} title={t("dashboard.devices.rename")}
          onClick={() => (setValue(self.name), setEditing(true))}>
          <Icon name="edit" size="sm" />
        </button>
      </span>
    );
  }
  return (
    <form class="inline-form" data-testid="device-rename-form" onSubmit={save}>
      <div class="grow">
        <Field id="device-rename-input" label={t("dashboard.settings.deviceName")} hint={t("dashboard.devices.nameHint")} error={problem ?? error}>
          <input id="device-rename-input" class="input" data-testid="device-rename-input" data-autofocus value={value} autocomplete="off"
            onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
        </Field>
      </div>
      <button type="submit" class="btn btn-primary" data-testid="device-rename-save" disabled={busy || !name || !!problem || name === self.name}>
        {busy && <Spinner />}
        {t("common.save")}
      </button>
      <button type="button" class="btn" data-testid="device-rename-cancel" disabled={busy} onClick={() => (setEditing(false), setError(undefined))}>{t("common.cancel")}</button>
    </form>
  );
}

// An identity's devices by the names each gives itself, this device first
// and marked, its name to change right there. This device's name is the
// core's own (`host.get`): the identity's record of it may lag behind a
// rename.
export function DeviceList({ identity, self, onRenamed }: { identity: Identity; self: HostInfo | undefined; onRenamed: () => void }) {
  const mine = self ? identity.hosts.find((h) => h.hostId === self.hid) : undefined;
  const others = identity.hosts.filter((h) => h !== mine);
  return (
    <ul class="plain stack" data-testid="identity-devices">
      {identity.hosts.length === 0 && <li class="text-muted">{t("dashboard.identity.noDevices")}</li>}
      {mine && self && (
        <li class="row wrap" data-testid={`device-${self.name || mine.name}`} data-this="true">
          <DeviceName self={self} others={others.map((h) => h.name).filter(Boolean)} onRenamed={onRenamed} />
          <Badge kind="accent">{t("dashboard.devices.thisDevice")}</Badge>
          {mine.role && <Badge>{mine.role}</Badge>}
        </li>
      )}
      {others.map((h) => (
        <li data-testid={`device-${h.name}`} data-this="false">{h.name || t("dashboard.identity.unnamedDevice")} {h.role && <Badge>{h.role}</Badge>}</li>
      ))}
    </ul>
  );
}

export function AddDevice({ identity, requests, self, onRenamed, onClose }: { identity: Identity; requests: ContactRequest[]; self: HostInfo | undefined; onRenamed: () => void; onClose: () => void }) {
  const [state, setState] = useState<WindowState>({ kind: "opening" });
  const [busy, setBusy] = useState(false);
  const now = useNow(state.kind === "open");
  const uid = identity.uid;

  const openWindow = async () => {
    setState({ kind: "opening" });
    const r = await attempt("identity.join.enable", [id(uid), {}]);
    if ("error" in r) return setState({ kind: "failed", error: r.error });
    const m = (r.data ?? {}) as { code?: unknown; ttl?: unknown };
    const code = typeof m.code === "string" ? m.code : "";
    const ttl = typeof m.ttl === "number" ? m.ttl : 0;
    setState({ kind: "open", code, deadline: deadlineOf(ttl, Date.now()) });
    const c = await attempt(CARD_OP, [id(uid)]);
    if ("data" in c && c.data instanceof Uint8Array) {
      // The QR code carries the code too; the text to copy or save is the
      // card alone, the code read off this screen.
      const card = { qr: joinText(c.data, code), text: cardText(c.data) };
      setState((s) => (s.kind === "open" && s.code === code ? { ...s, card } : s));
    }
  };

  useEffect(() => {
    void openWindow();
    // A window left open when the dialog closes is closed with it.
    return () => void attempt("identity.join.disable", [id(uid)]);
  }, [uid]);

  // The window closes itself on a wrong code too many; the core says so by
  // name only, and the identity shows its window closed.
  useOutcome((o) => {
    if (o === "joinMode.locked") setState((s) => (s.kind === "open" ? { kind: "locked" } : s));
  });
  const left = state.kind === "open" ? secondsLeft(state.deadline, now) : 0;
  useEffect(() => {
    if (state.kind === "open" && left === 0) {
      setState({ kind: "expired" });
      void attempt("identity.join.disable", [id(uid)]);
    }
  }, [left, state.kind]);

  const asking = requests.filter((r) => r.kind === "join" && r.luid === uid && !r.declined);
  // The request arrives below the code and the QR code, past the bottom
  // of a small window: it is brought into sight so the person sees it.
  const request = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (asking.length > 0) request.current?.scrollIntoView({ block: "nearest" });
  }, [asking.length]);
  const decide = async (r: ContactRequest, accept: boolean) => {
    setBusy(true);
    // A declined request goes at once, not at the list's next read: its
    // buttons must not outlive the decision. An accepted one stays until
    // the dialog says the device joined.
    const ok = await answerRequest(r, accept, !accept);
    setBusy(false);
    if (ok && accept) setState({ kind: "joined", device: r.device || r.name });
  };
  const otherNames = identity.hosts.filter((h) => h.hostId !== self?.hid).map((h) => h.name).filter(Boolean);

  return (
    <Dialog title={t("dashboard.devices.addTitle", { name: identity.name })} onClose={onClose} busy={busy} testId="add-device-dialog"
      footer={<button type="button" class="btn" data-testid="add-device-close" onClick={onClose}>{t(state.kind === "joined" ? "common.close" : "common.cancel")}</button>}>
      {state.kind === "opening" && <p class="row"><Spinner /> {t("dashboard.devices.opening")}</p>}
      {state.kind === "failed" && <p class="field-error" role="alert" data-testid="add-device-error">{t("dashboard.devices.openFailed", { error: state.error })}</p>}
      {state.kind === "open" && (
        <div class="stack" data-testid="add-device-open">
          <p>{t("dashboard.devices.addLead", { name: identity.name })}</p>
          {self && (
            <div class="row wrap" data-testid="add-device-this">
              <span class="text-muted">{t("dashboard.devices.thisOne")}</span>
              <DeviceName self={self} others={otherNames} onRenamed={onRenamed} />
            </div>
          )}
          <div class="join-code-row">
            <div class="join-code" data-testid="join-code" aria-label={t("dashboard.devices.codeLabel")}>{spacedCode(state.code)}</div>
            <div class="join-expiry" data-testid="join-expiry" role="timer" aria-live="off">
              <Icon name="clock" size="sm" />
              {t("dashboard.devices.expiresIn", { time: clock(left) })}
            </div>
          </div>
          {state.card ? (
            <>
              <div class="qr-frame"><QrCode text={state.card.qr} label={t("dashboard.devices.qrLabel")} testId="join-qr" /></div>
              <GiveCard text={state.card.text} name={identity.name} />
            </>
          ) : (
            <p class="text-muted text-sm">{t("dashboard.devices.qrMaking")}</p>
          )}
          <JoinGuesses identity={identity} />
          {asking.length === 0 ? (
            <p class="row text-muted" data-testid="add-device-waiting"><Spinner /> {t("dashboard.devices.waiting")}</p>
          ) : (
            asking.map((r, i) => (
              <div ref={i === 0 ? request : undefined} class="card card-body stack" data-testid="add-device-request">
                <p>{t("dashboard.devices.asks", { device: r.device || r.name })}</p>
                {self && sameDeviceName(r.device || r.name, self.name) && (
                  <p class="text-sm" data-testid="add-device-same-name">{t("dashboard.devices.sameName", { device: self.name })}</p>
                )}
                {r.fingerprint && <p class="text-muted text-sm">{t("dashboard.devices.fingerprint", { fingerprint: r.fingerprint })}</p>}
                <div class="row">
                  <button type="button" class="btn btn-primary" data-testid="add-device-accept" disabled={busy} onClick={() => decide(r, true)}>{t("dashboard.requests.accept")}</button>
                  <button type="button" class="btn" data-testid="add-device-decline" disabled={busy} onClick={() => decide(r, false)}>{t("dashboard.requests.decline")}</button>
                </div>
              </div>
            ))
          )}
        </div>
      )}
      {(state.kind === "expired" || state.kind === "locked") && (
        <div class="stack" data-testid={`add-device-${state.kind}`}>
          <p class="banner banner-warning" role="status">
            <Icon name="alert" />
            <span class="banner-text">{t(state.kind === "expired" ? "dashboard.devices.expired" : "dashboard.devices.locked")}</span>
          </p>
          <JoinGuesses identity={identity} />
          <button type="button" class="btn btn-primary" data-testid="add-device-reopen" onClick={openWindow}>{t("dashboard.devices.reopen")}</button>
        </div>
      )}
      {state.kind === "joined" && (
        <p class="banner banner-info" role="status" data-testid="add-device-joined">
          <Icon name="check" />
          <span class="banner-text">{t("dashboard.devices.joined", { device: state.device, name: identity.name })}</span>
        </p>
      )}
    </Dialog>
  );
}

type JoinStep = { kind: "form" } | { kind: "sending" } | { kind: "waiting"; held: boolean } | { kind: "arrived"; name: string } | { kind: "refused"; why: "declined" | "refused" };

// The new device's side. The stand-in identity is removed again when the
// join fails or is given up; once the identity arrives, the core has
// removed it already. This device names itself before it asks: the
// request shows that name on the other device, and it stays this device's
// name in the identity's list of devices.
export function JoinIdentity({ identities, apps, onClose }: { identities: Identity[]; apps: App[]; onClose: () => void }) {
  const [text, setText] = useState("");
  const [codeText, setCodeText] = useState("");
  const [left, setLeft] = useState(() => new Set<string>());
  const [step, setStep] = useState<JoinStep>({ kind: "form" });
  const [error, setError] = useState<string | undefined>();
  // This device's name now (the core's host name), and the one typed.
  const [hostName, setHostName] = useState<string | undefined>();
  const [typedName, setTypedName] = useState<string | undefined>();
  const standIn = useRef<string | undefined>();
  const read = useMemo(() => readCardText(text), [text]);
  const shape = "card" in read ? read.card : undefined;
  const check = useCardCheck(shape);
  // The card is named only once its signatures hold.
  const card = check === "good" ? shape : undefined;
  const code = normaliseCode(codeText || shape?.code || "");
  const held = card && identities.some((i) => i.uid === card.uid && i.local);
  const problem = text.trim() ? cardProblem(read, check) ?? (held ? t("dashboard.join.alreadyHere", { name: card!.name }) : undefined) : undefined;
  const codeProblem = code && !isJoinCode(code) ? t("dashboard.join.codeLength") : undefined;
  useEffect(() => {
    void attempt("host.get", []).then((r) => setHostName("data" in r ? hostOf(r.data).name : ""));
  }, []);
  // The names the identity's devices go by, from its card; a name for this
  // one that none of them has is proposed until the person types one.
  const taken = useMemo(() => (card ? cardDeviceNames(card.bytes) : []), [card?.bytes]);
  const proposed = card && hostName !== undefined
    ? proposeDeviceName(hostName, taken, (n) => t("dashboard.join.proposedName", { name: cutName(card.name, 24), n }))
    : hostName ?? "";
  const deviceName = (typedName ?? proposed).trim();
  const nameProblem = typedName !== undefined && !deviceName
    ? t("dashboard.join.nameMissing")
    : deviceNameTooLong(deviceName)
      ? nameTooLong(deviceName)
      : card && nameTaken(deviceName, taken)
        ? t("dashboard.join.nameTaken", { device: deviceName, name: card.name })
        : undefined;
  const ready = !!card && !held && isJoinCode(code) && !!deviceName && !nameProblem;

  const dropStandIn = async () => {
    const uid = standIn.current;
    standIn.current = undefined;
    if (!uid) return;
    await attempt("identity.remove", [id(uid)]);
    standInListed(uid);
  };

  const send = async (e: Event) => {
    e.preventDefault();
    if (!ready) return;
    setError(undefined);
    setStep({ kind: "sending" });
    // Named first: the request's certificate carries this device's name.
    if (deviceName !== hostName) {
      const named = await attempt("host.setName", [deviceName]);
      if ("error" in named) {
        setError(named.error);
        return setStep({ kind: "form" });
      }
      setHostName(deviceName);
    }
    const made = await attempt("identity.create", [deviceName]);
    const uid = "data" in made ? hexOf((made.data as { uid?: unknown } | undefined)?.uid) : undefined;
    if (!uid) {
      setError("error" in made ? made.error : t("dashboard.join.failed"));
      return setStep({ kind: "form" });
    }
    standIn.current = uid;
    // Marked at once, in this page: the stand-in is offered to no app
    // until the core lists its request.
    standInMade(uid, card.name);
    const r = await attempt("identity.contact.request.send", [id(uid), card.bytes, joinMeta(code)]);
    if ("error" in r) {
      setError(refusalText(r.error));
      await dropStandIn();
      return setStep({ kind: "form" });
    }
    dash.reread("requests");
    setStep({ kind: "waiting", held: false });
  };

  useOutcome((o) => {
    if (step.kind !== "waiting") return;
    if (o === "contactRequest.pending") setStep({ kind: "waiting", held: true });
    if (o === "contactRequest.declined" || o === "contactRequest.rejected") {
      void dropStandIn();
      setStep({ kind: "refused", why: o === "contactRequest.declined" ? "declined" : "refused" });
    }
  });

  // The identity has arrived when this device holds its key.
  useEffect(() => {
    if (step.kind !== "waiting" || !card) return;
    if (!identities.some((i) => i.uid === card.uid && i.local)) return;
    if (standIn.current) standInListed(standIn.current);
    standIn.current = undefined;
    setStep({ kind: "arrived", name: card.name });
    void grantTo(card.uid, apps.filter((a) => !left.has(a.qsid))).then(() => done("dashboard.join.arrived", { name: card.name }));
  }, [identities, step.kind]);

  const close = () => {
    if (step.kind === "waiting") void dropStandIn();
    onClose();
  };

  return (
    <Dialog title={t("dashboard.join.title")} onClose={close} busy={step.kind === "sending"} testId="join-dialog"
      footer={
        step.kind === "form" || step.kind === "sending" ? (
          <>
            <button type="button" class="btn" onClick={close} disabled={step.kind === "sending"}>{t("common.cancel")}</button>
            <button type="submit" form="join-form" class="btn btn-primary" data-testid="join-send" disabled={step.kind === "sending" || !ready}>
              {step.kind === "sending" && <Spinner />}
              {t("dashboard.join.send")}
            </button>
          </>
        ) : (
          <button type="button" class="btn" data-testid="join-close" onClick={close}>{t(step.kind === "waiting" ? "common.cancel" : "common.close")}</button>
        )
      }>
      {(step.kind === "form" || step.kind === "sending") && (
        <form id="join-form" class="stack" onSubmit={send}>
          <p class="text-muted">{t("dashboard.join.lead")}</p>
          <CardInput id="join-card" value={text} onInput={setText} error={problem} hint={t("dashboard.join.cardHint")} />
          {card && !problem && <p class="card-found" data-testid="join-found">{t("dashboard.contacts.found", { name: card.name })}</p>}
          <Field id="join-code" label={t("dashboard.join.code")} required hint={t("dashboard.join.codeHint")} error={codeProblem ?? error}>
            <input id="join-code" class="input code-input" data-testid="join-code-input" inputMode="numeric" autocomplete="one-time-code" maxLength={9}
              value={codeText || shape?.code || ""} onInput={(e) => setCodeText((e.target as HTMLInputElement).value)} />
          </Field>
          <Field id="join-device-name" label={t("dashboard.join.deviceNameLabel")} required
            hint={taken.length > 0 ? t("dashboard.join.deviceNameOthers", { devices: taken.join(", ") }) : t("dashboard.devices.nameHint")} error={nameProblem}>
            <input id="join-device-name" class="input" data-testid="join-device-name" autocomplete="off" value={typedName ?? proposed}
              onInput={(e) => setTypedName((e.target as HTMLInputElement).value)} />
          </Field>
          <AppChoice apps={apps} left={left} setLeft={setLeft} />
        </form>
      )}
      {step.kind === "waiting" && (
        <div class="stack" data-testid="join-waiting" data-held={String(step.held)}>
          <ProgressBar label={t("dashboard.join.waitingLabel")} />
          <p>{t(step.held ? "dashboard.join.held" : "dashboard.join.sent", { name: card?.name ?? "" })}</p>
        </div>
      )}
      {step.kind === "arrived" && (
        <p class="banner banner-info" role="status" data-testid="join-arrived">
          <Icon name="check" />
          <span class="banner-text">{t("dashboard.join.arrivedLead", { name: step.name })}</span>
        </p>
      )}
      {step.kind === "refused" && (
        <div class="stack" data-testid={`join-${step.why}`}>
          <p class="banner banner-warning" role="alert">
            <Icon name="alert" />
            <span class="banner-text">{t(step.why === "declined" ? "dashboard.join.declined" : "dashboard.join.refused")}</span>
          </p>
          <button type="button" class="btn btn-primary" data-testid="join-again" onClick={() => setStep({ kind: "form" })}>{t("dashboard.join.again")}</button>
        </div>
      )}
    </Dialog>
  );
}
