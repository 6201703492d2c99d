// People: this device's identities with their signers and devices, the
// contact requests to answer and those sent, and each identity's
// contacts. With no identity yet, the screen is one step: make one (or
// join one from another device).
import { useState } from "preact/hooks";
import { closeAfterDecision } from "../../../src/bridge/dashboard";
import { t } from "../../../src/i18n";
import { Icon } from "../../../src/ui/Icon";
import { Avatar, Field, SkeletonList, Spinner } from "../../../src/ui/parts";
import { messageOf } from "../card";
import { contactsOf, hostOf, id, type App, type ContactRequest, type HostInfo, type Identity } from "../data";
import { othersWaiting } from "../client";
import { answerRequest, done, useDashValue, useQuery, useSent } from "../hooks";
import { joiningName, standIns, type Sent } from "../outgoing";
import { Badge, Failed, JoinGuesses, Section } from "../parts";
import { grantableApps, localIdentities, nameOf, useApps, useIdentities, useRequests } from "../queries";
import { AddContact } from "./AddContact";
import { AddDevice, DeviceList, JoinIdentity } from "./Devices";
import { CreateIdentity, makeIdentity, MyCard, RemoveIdentity, RenameIdentity } from "./IdentityDialogs";
import { nameTooLong } from "../limits";

type Open =
  | { kind: "create" }
  | { kind: "join" }
  | { kind: "contact" }
  | { kind: "card" | "rename" | "remove" | "device"; identity: Identity }
  | undefined;

// The first step on a device with no identity: its name, right here.
function FirstRun({ apps, onJoin }: { apps: App[]; onJoin: () => void }) {
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const tooLong = nameTooLong(name);
  const create = async (e: Event) => {
    e.preventDefault();
    if (!name.trim() || tooLong) return;
    setBusy(true);
    const refused = await makeIdentity(name.trim(), apps);
    setBusy(false);
    if (refused) setError(refused);
  };
  return (
    <section class="card first-run" data-testid="first-run">
      <div class="card-body stack">
        <div class="row">
          <span class="empty-icon"><Icon name="user" /></span>
          <div class="list-item-main">
            <h2>{t("dashboard.firstRun.title")}</h2>
            <p class="text-muted">{t("dashboard.firstRun.lead")}</p>
          </div>
        </div>
        <form class="inline-form" onSubmit={create}>
          <div class="grow">
            <Field id="first-run-name" label={t("dashboard.identity.name")} hint={t("dashboard.identity.nameHint")}
              error={tooLong ?? error}>
              <input id="first-run-name" class="input" data-testid="first-run-name" value={name} autocomplete="name"
                onInput={(e) => setName((e.target as HTMLInputElement).value)} />
            </Field>
          </div>
          <button type="submit" class="btn btn-primary" data-testid="first-run-create" disabled={busy || !name.trim() || !!tooLong}>
            {busy && <Spinner />}
            {t("dashboard.identity.create")}
          </button>
        </form>
        {apps.length > 0 && <p class="text-muted text-sm" data-testid="first-run-apps">{t("dashboard.firstRun.apps", { apps: apps.map((a) => a.name).join(", ") })}</p>}
        <div class="row">
          <span class="text-muted">{t("dashboard.firstRun.haveOne")}</span>
          <button type="button" class="btn btn-sm" data-testid="first-run-join" onClick={onJoin}>
            {t("dashboard.join.open")}
          </button>
        </div>
      </div>
    </section>
  );
}

// An identity of this device. A stand-in that asks to join another
// identity (`joining`: that identity's name) is shown as the join under
// way, not under the stand-in's own name, which is this device's.
function IdentityCard({ identity, joining, self, onRenamed, open }: { identity: Identity; joining: string | undefined; self: HostInfo | undefined; onRenamed: () => void; open: (o: Open) => void }) {
  return (
    <article class="card" data-testid={`identity-${identity.name}`} data-uid={identity.uid} data-joining={joining !== undefined ? "true" : undefined}>
      <div class="card-header">
        <div class="row">
          <Avatar name={joining ?? identity.name} />
          <div class="list-item-main">
            <h3 data-testid="identity-name">{joining !== undefined ? t("dashboard.identity.joiningTitle", { name: joining }) : identity.name || t("common.unknown")}</h3>
            <span class="list-item-meta">
              {joining !== undefined
                ? t("dashboard.identity.joining", { name: joining })
                : t("dashboard.identity.summary", { signers: identity.signers.length, devices: identity.hosts.length, contacts: identity.contacts.length })}
            </span>
          </div>
        </div>
        {joining === undefined && (
          <div class="row wrap end">
            <button type="button" class="btn btn-sm btn-primary" data-testid="identity-card" onClick={() => open({ kind: "card", identity })}>
              {t("dashboard.card.my")}
            </button>
            <button type="button" class="btn btn-sm" data-testid="identity-add-device" onClick={() => open({ kind: "device", identity })}>
              {t("dashboard.devices.add")}
            </button>
            <button type="button" class="icon-btn" data-testid="identity-rename" aria-label={t("dashboard.identity.rename")} title={t("dashboard.identity.rename")} onClick={() => open({ kind: "rename", identity })}>
              <Icon name="edit" size="sm" />
            </button>
            <button type="button" class="icon-btn" data-testid="identity-remove" aria-label={t("dashboard.identity.remove")} title={t("dashboard.identity.remove")} onClick={() => open({ kind: "remove", identity })}>
              <Icon name="trash" size="sm" />
            </button>
          </div>
        )}
      </div>
      {joining === undefined && identity.joinWrong && (
        <div class="card-body">
          <JoinGuesses identity={identity} />
        </div>
      )}
      {joining === undefined && (
        <div class="card-body detail-grid">
          <div>
            <h4 class="detail-title">{t("dashboard.identity.signers")}</h4>
            <ul class="plain" data-testid="identity-signers">
              {identity.signers.map((s) => (
                <li><code class="fingerprint">{s.fingerprint}</code> {s.name && <span class="text-muted">{s.name}</span>}</li>
              ))}
            </ul>
          </div>
          <div>
            <h4 class="detail-title">{t("dashboard.identity.devices")}</h4>
            <DeviceList identity={identity} self={self} onRenamed={onRenamed} />
          </div>
        </div>
      )}
    </article>
  );
}

function Requests({ requests, identities, busy, decide }: { requests: ContactRequest[]; identities: Identity[]; busy: boolean; decide: (r: ContactRequest, accept: boolean) => void }) {
  return (
    <ul class="list card" data-testid="requests">
      {requests.map((r) => {
        const message = messageOf(r.meta);
        const to = nameOf(identities, r.luid) ?? "";
        return (
          <li class="list-item" data-testid={`request-${r.name}`} data-status={r.declined ? "declined" : "pending"}>
            <Avatar name={r.name} />
            <div class="list-item-main">
              <span class="list-item-title">{r.name}</span>
              <span class="list-item-meta wrap">
                {t(r.kind === "join" ? "dashboard.requests.join" : "dashboard.requests.contact", { name: to, device: r.device || r.name })}
                {r.fingerprint && ` · ${r.fingerprint}`}
              </span>
              {message && <span class="request-message" data-testid="request-message">“{message}”</span>}
            </div>
            {r.declined ? (
              <Badge testId="request-declined">{t("dashboard.requests.declined")}</Badge>
            ) : (
              <div class="row">
                <button type="button" class="btn btn-sm btn-primary" data-testid="request-accept" disabled={busy} onClick={() => decide(r, true)}>{t("dashboard.requests.accept")}</button>
                <button type="button" class="btn btn-sm" data-testid="request-decline" disabled={busy} onClick={() => decide(r, false)}>{t("dashboard.requests.decline")}</button>
              </div>
            )}
          </li>
        );
      })}
    </ul>
  );
}

const SENT_BADGE: Record<Sent["state"], "accent" | "success" | "warning" | "danger"> = { sent: "accent", waiting: "accent", declined: "warning", rejected: "danger", expired: "warning" };

function SentList({ sent, identities }: { sent: Sent[]; identities: Identity[] }) {
  return (
    <ul class="list card" data-testid="sent">
      {sent.map((s) => (
        <li class="list-item" data-testid={`sent-${s.name}`} data-state={s.state}>
          <Avatar name={s.name} />
          <div class="list-item-main">
            <span class="list-item-title">{s.name}</span>
            <span class="list-item-meta">
              {t(s.kind === "join" ? "dashboard.sent.join" : "dashboard.sent.contact", { name: nameOf(identities, s.luid) ?? "" })}
            </span>
          </div>
          <Badge kind={SENT_BADGE[s.state]} testId="sent-state">{t(`dashboard.sent.state.${s.state}`)}</Badge>
        </li>
      ))}
    </ul>
  );
}

function Contacts({ identity }: { identity: Identity }) {
  const q = useQuery("identity.contact.list", [id(identity.uid)], ["identities"], contactsOf, identity.uid);
  if (q.error) return <Failed what={t("dashboard.contacts.loadFailed")} error={q.error} retry={q.reload} testId={`contacts-failed-${identity.name}`} />;
  if (!q.data) return <SkeletonList rows={1} />;
  if (q.data.length === 0) return <p class="text-muted" data-testid={`contacts-empty-${identity.name}`}>{t("dashboard.contacts.none", { name: identity.name })}</p>;
  return (
    <ul class="chips" data-testid={`contacts-${identity.name}`}>
      {q.data.map((c) => (
        <li class="chip"><Avatar name={c.name} />{c.name}</li>
      ))}
    </ul>
  );
}

export function People() {
  const link = useDashValue((d) => d.link.state);
  const ids = useIdentities();
  const apps = useApps();
  const requests = useRequests();
  // This device: its host id marks it among an identity's devices.
  const host = useQuery("host.get", [], ["identities", "network"], hostOf);
  const [open, setOpen] = useState<Open>();
  const [busy, setBusy] = useState(false);
  const sent = useSent();

  const all = ids.data ?? [];
  const locals = localIdentities(ids.data);
  const offered = grantableApps(apps.data);
  const joiningUids = standIns(sent.data);
  const joiningTo = (uid: string) => (joiningUids.has(uid) ? joiningName(sent.data, uid) : undefined);
  // A rename is the core's host name: the lists read again.
  const renamed = () => {
    host.reload();
    ids.reload();
  };

  const decide = async (r: ContactRequest, accept: boolean) => {
    setBusy(true);
    const ok = await answerRequest(r, accept, true);
    setBusy(false);
    if (!ok) return;
    done(accept ? "dashboard.requests.accepted" : "dashboard.requests.declinedDone", { name: r.name });
    // Answered: the window goes unless more waits for the person.
    closeAfterDecision(othersWaiting);
  };
  if (ids.error && !ids.data) return <Failed what={t("dashboard.identity.loadFailed")} error={ids.error} retry={ids.reload} testId="identities-failed" />;
  if (!ids.data) return <SkeletonList rows={3} />;

  const incoming = (requests.data ?? []).filter((r) => r.kind === "contact" || !r.declined);
  const shownSent = (sent.data ?? []).filter((e) => e.kind === "contact");

  return (
    <div class="stack" data-testid="people" data-ready={String(!!ids.data)} data-link={link}>
      {incoming.length > 0 && (
        <Section id="requests" title={t("dashboard.requests.title")}>
          <Requests requests={incoming} identities={all} busy={busy} decide={decide} />
        </Section>
      )}
      {requests.error && <Failed what={t("dashboard.requests.loadFailed")} error={requests.error} retry={requests.reload} testId="requests-failed" />}

      {locals.length === 0 ? (
        <FirstRun apps={offered} onJoin={() => setOpen({ kind: "join" })} />
      ) : (
        <Section id="identities" title={t("dashboard.identity.title")}
          action={
            <div class="row">
              <button type="button" class="btn btn-sm" data-testid="identity-join" onClick={() => setOpen({ kind: "join" })}>{t("dashboard.join.open")}</button>
              <button type="button" class="btn btn-sm" data-testid="identity-new" onClick={() => setOpen({ kind: "create" })}>
                <Icon name="plus" size="sm" />
                {t("dashboard.identity.new")}
              </button>
            </div>
          }>
          {locals.map((i) => (
            <IdentityCard identity={i} joining={joiningTo(i.uid)} self={host.data} onRenamed={renamed} open={setOpen} />
          ))}
        </Section>
      )}

      {locals.length > 0 && (
        <Section id="contacts" title={t("dashboard.contacts.title")}
          action={
            <button type="button" class="btn btn-sm btn-primary" data-testid="contact-add" onClick={() => setOpen({ kind: "contact" })}>
              <Icon name="plus" size="sm" />
              {t("dashboard.contacts.add")}
            </button>
          }>
          {shownSent.length > 0 && (
            <div class="stack contacts-of">
              <h4 class="detail-title">{t("dashboard.sent.title")}</h4>
              <SentList sent={shownSent} identities={all} />
            </div>
          )}
          {sent.error && <Failed what={t("dashboard.sent.loadFailed")} error={sent.error} retry={sent.reload} testId="sent-failed" />}
          {locals.filter((i) => !joiningUids.has(i.uid)).map((i) => (
            <div class="stack contacts-of">
              {locals.length > 1 && <h4 class="detail-title">{i.name}</h4>}
              <Contacts identity={i} />
            </div>
          ))}
        </Section>
      )}

      {open?.kind === "create" && <CreateIdentity apps={offered} onClose={() => setOpen(undefined)} />}
      {open?.kind === "join" && <JoinIdentity identities={all} apps={offered} onClose={() => {
          setOpen(undefined);
          sent.reload();
        }} />}
      {open?.kind === "contact" && <AddContact locals={locals} all={all} onClose={() => {
          setOpen(undefined);
          sent.reload();
        }} />}
      {open?.kind === "card" && <MyCard identity={open.identity} onClose={() => setOpen(undefined)} />}
      {open?.kind === "rename" && <RenameIdentity identity={open.identity} onClose={() => setOpen(undefined)} />}
      {open?.kind === "remove" && <RemoveIdentity identity={open.identity} apps={apps.data ?? []} onClose={() => setOpen(undefined)} />}
      {open?.kind === "device" && (
        <AddDevice identity={all.find((i) => i.uid === open.identity.uid) ?? open.identity} requests={requests.data ?? []} self={host.data}
          onRenamed={renamed} onClose={() => setOpen(undefined)} />
      )}
    </div>
  );
}

