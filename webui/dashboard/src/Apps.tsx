// Apps: every app the core knows, with its state, whether it is an admin,
// the identities it may use and, for each, which contacts it may see;
// approving or denying one that waits, granting and revoking identities,
// making an app admin, and removing it.
import { useState } from "preact/hooks";
import { t } from "../../src/i18n";
import { Dialog } from "../../src/ui/Dialog";
import { Icon } from "../../src/ui/Icon";
import { EmptyState, SkeletonList } from "../../src/ui/parts";
import { AppKey, PendingAppNotice } from "./Attention";
import { grantIdentity } from "./people/IdentityDialogs";
import { contactSettingOf, contactsOf, id, DASHBOARD_APP_NAME, type App, type Identity } from "./data";
import { act, done, useDash, useQuery } from "./hooks";
import { Badge, Failed, IdentityPick, Section } from "./parts";
import { localIdentities, nameOf, useApps, useIdentities, usePendingApps } from "./queries";

function stateOf(app: App): { key: string; kind: "success" | "warning" | "danger" | undefined } {
  if (app.denied) return { key: "dashboard.apps.state.denied", kind: "danger" };
  if (app.online) return { key: "dashboard.apps.state.online", kind: "success" };
  return { key: "dashboard.apps.state.offline", kind: undefined };
}

// Which contacts of one identity the app may see: all, none, or a chosen
// few (the core keeps at most 32 in a list).
function ContactsSetting({ app, identity }: { app: App; identity: Identity }) {
  const q = useQuery("app.getContacts", [id(app.qsid), id(identity.uid)], ["apps", "identities"], contactSettingOf, `${app.qsid}/${identity.uid}`);
  const contacts = useQuery("identity.contact.list", [id(identity.uid)], ["identities"], contactsOf, identity.uid);
  const [busy, setBusy] = useState(false);
  if (q.error) return <p class="field-error">{q.error}</p>;
  if (!q.data) return null;
  const set = async (mode: string, list: string[]) => {
    setBusy(true);
    if (await act("app.setContacts", [id(app.qsid), id(identity.uid), { mode, contacts: list.map(id) }], "dashboard.apps.contactsFailed")) q.reload();
    setBusy(false);
  };
  const chosen = q.data.mode === "allow" ? q.data.contacts : [];
  return (
    <div class="stack contact-setting" data-testid={`contacts-setting-${identity.name}`}>
      <select class="select select-sm" data-testid="contacts-mode" aria-label={t("dashboard.apps.contactsLabel", { name: identity.name })} disabled={busy} value={q.data.mode === "deny" ? "none" : q.data.mode}
        onChange={(e) => set((e.target as HTMLSelectElement).value, chosen)}>
        <option value="all">{t("dashboard.apps.contacts.all")}</option>
        <option value="allow">{t("dashboard.apps.contacts.allow")}</option>
        <option value="none">{t("dashboard.apps.contacts.none")}</option>
      </select>
      {q.data.mode === "allow" && (
        <div class="row wrap">
          {(contacts.data ?? []).length === 0 && <span class="text-muted text-sm">{t("dashboard.contacts.none", { name: identity.name })}</span>}
          {(contacts.data ?? []).map((c) => (
            <label class="check text-sm">
              <input type="checkbox" disabled={busy} checked={chosen.includes(c.uid)}
                onChange={(e) => set("allow", (e.target as HTMLInputElement).checked ? [...chosen, c.uid] : chosen.filter((x) => x !== c.uid))} />
              {c.name}
            </label>
          ))}
        </div>
      )}
    </div>
  );
}

function AppCard({ app, locals, all, self }: { app: App; locals: Identity[]; all: Identity[]; self: boolean }) {
  const [busy, setBusy] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [makingAdmin, setMakingAdmin] = useState(false);
  const [grant, setGrant] = useState("");
  const state = stateOf(app);
  const run = async (op: string, args: unknown[], failKey: string, doneKey?: string, doneArgs?: Record<string, string>) => {
    setBusy(true);
    const ok = await act(op, args, failKey);
    setBusy(false);
    if (ok && doneKey) done(doneKey, doneArgs);
    return ok;
  };
  const grantable = locals.filter((i) => !app.identities.includes(i.uid));
  return (
    <article class="card" data-testid={`app-${app.name}`}>
      <div class="card-header">
        <div class="list-item-main">
          <h3>{self ? t("dashboard.apps.self", { name: app.name }) : app.name}</h3>
          <div class="row wrap">
            <Badge kind={state.kind} testId="app-state">{t(state.key)}</Badge>
            {app.admin && <Badge kind="accent" testId="app-admin">{t("dashboard.apps.admin")}</Badge>}
            {app.protocol && <span class="text-muted text-sm">{app.protocol}</span>}
          </div>
        </div>
        {!self && (
          <div class="row wrap end">
            {!app.admin && !app.denied && (
              <button type="button" class="btn btn-sm" data-testid="app-make-admin" disabled={busy} onClick={() => setMakingAdmin(true)}>
                {t("dashboard.apps.makeAdmin")}
              </button>
            )}
            {app.admin && (
              <button type="button" class="btn btn-sm" data-testid="app-unmake-admin" disabled={busy}
                onClick={() => run("app.setAdmin", [id(app.qsid), false], "dashboard.apps.adminFailed", "dashboard.apps.unmadeAdmin", { name: app.name })}>
                {t("dashboard.apps.unmakeAdmin")}
              </button>
            )}
            <button type="button" class="btn btn-sm btn-ghost" data-testid="app-remove" disabled={busy} onClick={() => setRemoving(true)}>
              <Icon name="trash" size="sm" />
              {t("dashboard.apps.remove")}
            </button>
          </div>
        )}
      </div>
      {!app.denied && !app.admin && (
        <div class="card-body stack">
          <h4 class="detail-title">{t("dashboard.apps.identities")}</h4>
          {app.identities.length === 0 && <p class="text-muted" data-testid="app-no-identities">{t("dashboard.apps.noIdentities")}</p>}
          <ul class="plain stack">
            {app.identities.map((uid) => {
              const identity = all.find((i) => i.uid === uid);
              return (
                <li class="app-identity" data-testid={`app-identity-${nameOf(all, uid) ?? uid}`}>
                  <div class="row">
                    <strong class="grow">{nameOf(all, uid) ?? uid.slice(0, 12)}</strong>
                    <button type="button" class="btn btn-sm" data-testid="app-revoke" disabled={busy}
                      onClick={() => run("app.revokeIdentity", [id(app.qsid), id(uid)], "dashboard.apps.revokeFailed", "dashboard.apps.revoked", { app: app.name, name: nameOf(all, uid) ?? "" })}>
                      {t("dashboard.apps.revoke")}
                    </button>
                  </div>
                  {identity?.local && <ContactsSetting app={app} identity={identity} />}
                </li>
              );
            })}
          </ul>
          {grantable.length > 0 && (
            <div class="row">
              <IdentityPick identities={grantable} value={grant || grantable[0].uid} onChange={setGrant} testId="app-grant-choice" />
              <button type="button" class="btn btn-sm" data-testid="app-grant" disabled={busy}
                onClick={async () => {
                  const uid = grant || grantable[0].uid;
                  setBusy(true);
                  if (await grantIdentity(app.qsid, uid)) done("dashboard.apps.granted", { app: app.name, name: nameOf(all, uid) ?? "" });
                  setBusy(false);
                }}>
                {t("dashboard.apps.grant")}
              </button>
            </div>
          )}
        </div>
      )}
      {app.denied && <div class="card-body text-muted">{t("dashboard.apps.deniedLead")}</div>}
      {makingAdmin && (
        <Dialog title={t("dashboard.apps.makeAdminTitle", { name: app.name })} onClose={() => setMakingAdmin(false)} busy={busy} testId="app-make-admin-dialog"
          footer={
            <>
              <button type="button" class="btn btn-primary" data-testid="app-make-admin-cancel" onClick={() => setMakingAdmin(false)} disabled={busy}>{t("common.cancel")}</button>
              <button type="button" class="btn btn-danger" data-testid="app-make-admin-confirm" disabled={busy}
                onClick={async () => {
                  if (await run("app.setAdmin", [id(app.qsid), true], "dashboard.apps.adminFailed", "dashboard.apps.madeAdmin", { name: app.name })) setMakingAdmin(false);
                }}>
                {t("dashboard.apps.makeAdmin")}
              </button>
            </>
          }>
          <p>{t("dashboard.apps.makeAdminLead", { name: app.name })}</p>
          <ul class="lost" data-testid="app-make-admin-powers">
            <li>{t("dashboard.apps.makeAdminIdentities")}</li>
            <li>{t("dashboard.apps.makeAdminContacts")}</li>
            <li>{t("dashboard.apps.makeAdminApps")}</li>
            <li>{t("dashboard.apps.makeAdminDevice")}</li>
          </ul>
          <p class="stack"><AppKey appId={app.qsid} given={app.given} /></p>
          <p class="text-muted">{t("dashboard.apps.makeAdminWhen", { name: app.name })}</p>
        </Dialog>
      )}
      {removing && (
        <Dialog title={t("dashboard.apps.removeTitle", { name: app.name })} onClose={() => setRemoving(false)} busy={busy} testId="app-remove-dialog"
          footer={
            <>
              <button type="button" class="btn" onClick={() => setRemoving(false)} disabled={busy}>{t("common.cancel")}</button>
              <button type="button" class="btn btn-danger" data-testid="app-remove-confirm" disabled={busy}
                onClick={async () => {
                  if (await run("app.remove", [id(app.qsid)], "dashboard.apps.removeFailed", "dashboard.apps.removed", { name: app.name })) setRemoving(false);
                }}>
                {t("dashboard.apps.remove")}
              </button>
            </>
          }>
          <p>{t(app.denied ? "dashboard.apps.removeDeniedLead" : "dashboard.apps.removeLead", { name: app.name })}</p>
        </Dialog>
      )}
    </article>
  );
}

export function Apps() {
  const s = useDash();
  const apps = useApps();
  const pending = usePendingApps();
  const ids = useIdentities();
  const locals = localIdentities(ids.data);
  if (apps.error && !apps.data) return <Failed what={t("dashboard.apps.loadFailed")} error={apps.error} retry={apps.reload} testId="apps-failed" />;
  if (!apps.data) return <SkeletonList rows={3} />;
  // The dashboard itself by its key where the server named it, since any
  // app may call itself "Quon Dashboard".
  const isSelf = (a: App) => (s.own.self ? a.qsid === s.own.self : a.name === DASHBOARD_APP_NAME);
  const list = [...apps.data].sort((a, b) => Number(isSelf(b)) - Number(isSelf(a)) || a.name.localeCompare(b.name));
  return (
    <div class="stack" data-testid="apps">
      {(pending.data ?? []).length > 0 && (
        <Section id="pending" title={t("dashboard.apps.pending")}>
          {(pending.data ?? []).map((p) => <PendingAppNotice app={p} />)}
        </Section>
      )}
      <Section id="apps" title={t("dashboard.apps.title")}>
        {list.length === 0 ? (
          <div class="card"><EmptyState icon="shield" title={t("dashboard.apps.empty")} text={t("dashboard.apps.emptyLead")} /></div>
        ) : (
          list.map((a) => <AppCard app={a} locals={locals} all={ids.data ?? []} self={isSelf(a)} />)
        )}
      </Section>
    </div>
  );
}
