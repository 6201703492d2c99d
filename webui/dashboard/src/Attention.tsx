// What waits for the person, above every screen, each with one clear
// action: apps asking to connect, requests from apps (an identity, say),
// and apps that have no identity to work with. (The core's questions about
// signers it does not know are answered by the program's link, not here:
// a person cannot check a signature.)
import { useState } from "preact/hooks";
import { t } from "../../src/i18n";
import { Icon } from "../../src/ui/Icon";
import { closeAfterDecision } from "../../src/bridge/dashboard";
import { dash, othersWaiting } from "./client";
import { id, type AdminRequest, type App, type Identity, type PendingApp } from "./data";
import { act, decisionKey, done, predates, unanswered, useDashValue, useSent } from "./hooks";
import { copiedName, keyFingerprint, PROGRAM_NAME } from "./names";
import { sameFields, type DashState } from "./state";
import { IdentityPick, shortId } from "./parts";
import { grantIdentity } from "./people/IdentityDialogs";
import { standIns } from "./outgoing";
import { grantableApps, localIdentities, nameOf, useApps, useIdentities, usePendingApps } from "./queries";

function Notice({ testId, icon, children, actions }: { testId: string; icon: "shield" | "user" | "alert" | "info"; children: preact.ComponentChildren; actions: preact.ComponentChildren }) {
  return (
    <div class="notice card" role="status" data-testid={testId}>
      <span class="notice-icon"><Icon name={icon} /></span>
      <div class="notice-text">{children}</div>
      <div class="row wrap end">{actions}</div>
    </div>
  );
}

// What tells an app apart from another that gives the same name: its key's
// fingerprint; and, when its name copies this program's or this
// dashboard's while its key is not theirs, a warning that says so.
export function AppKey({ appId, given }: { appId: string; given: string }) {
  const own = useDashValue((d) => d.own);
  const copied = copiedName(given);
  const real = !!appId && (copied === PROGRAM_NAME ? own.program === appId : own.self === appId);
  return (
    <>
      <span class="text-muted text-sm" data-testid="app-key">{t("dashboard.apps.key", { fingerprint: keyFingerprint(appId) })}</span>
      {copied && !real && (
        <span class="field-error" role="alert" data-testid="app-copies-name">
          {t(copied === PROGRAM_NAME ? "dashboard.apps.copiesProgram" : "dashboard.apps.copiesDashboard")}
        </span>
      )}
      {copied === PROGRAM_NAME && real && <span class="text-muted text-sm" data-testid="app-is-program">{t("dashboard.apps.isProgram")}</span>}
    </>
  );
}

// Whether an app takes the program's or the dashboard's name without being it.
export function useLookAlike(appId: string, given: string): boolean {
  const own = useDashValue((d) => d.own);
  const copied = copiedName(given);
  if (!copied) return false;
  return !appId || (copied === PROGRAM_NAME ? own.program !== appId : own.self !== appId);
}

export function PendingAppNotice({ app }: { app: PendingApp }) {
  const [busy, setBusy] = useState(false);
  const decide = async (approve: boolean) => {
    setBusy(true);
    // The notice goes as the person decides; it comes back if the core refuses.
    const settle = dash.deciding(decisionKey.app(app.appId));
    const ok = await act(approve ? "app.approve" : "app.deny", [id(app.appId)], approve ? "dashboard.apps.approveFailed" : "dashboard.apps.denyFailed");
    settle(!!ok);
    setBusy(false);
    if (ok) done(approve ? "dashboard.apps.approved" : "dashboard.apps.denied", { name: app.name });
  };
  // A look-alike's question leads with the refusal.
  const alike = useLookAlike(app.appId, app.given);
  return (
    <Notice testId={`pending-app-${app.name}`} icon={alike ? "alert" : "shield"}
      actions={
        <>
          <button type="button" class={`btn btn-sm${alike ? "" : " btn-primary"}`} data-testid="pending-approve" disabled={busy} onClick={() => decide(true)}>{t("dashboard.apps.approve")}</button>
          <button type="button" class={`btn btn-sm${alike ? " btn-primary" : ""}`} data-testid="pending-deny" disabled={busy} onClick={() => decide(false)}>{t("dashboard.apps.deny")}</button>
        </>
      }>
      <strong>{t("dashboard.apps.pendingTitle", { name: app.name })}</strong>
      <span class="text-muted">{t(app.admin ? "dashboard.apps.pendingAdmin" : "dashboard.apps.pendingLead")}</span>
      <AppKey appId={app.appId} given={app.given} />
    </Notice>
  );
}

// An app's request. "identity": the person picks which identity the app
// gets; "login": the app is let in if it still waits; any other kind is
// the app's own, answered yes or no.
function AdminRequestNotice({ request, locals, apps, pending }: { request: AdminRequest; locals: Identity[]; apps: App[]; pending: PendingApp[] }) {
  const [busy, setBusy] = useState(false);
  const [picked, setChoice] = useState("");
  const choice = picked || locals[0]?.uid || "";
  const app = apps.find((a) => a.qsid === request.appId);
  const answer = async (success: boolean) => {
    setBusy(true);
    // The question goes as the person answers; it comes back if the core refuses.
    const settle = dash.deciding(decisionKey.admin(request.id));
    const failed = () => {
      settle(false);
      setBusy(false);
    };
    if (success && request.requestKind === "identity" && choice) {
      if (!(await grantIdentity(request.appId, choice))) return failed();
    }
    if (success && request.requestKind === "login" && pending.some((p) => p.appId === request.appId)) {
      if (!(await act("app.approve", [id(request.appId)], "dashboard.apps.approveFailed"))) return failed();
    }
    const ok = await act("admin.response", [request.id, success], "dashboard.questions.answerFailed");
    if (!ok) return failed();
    settle(true);
    setBusy(false);
    dash.answered("admin", request.id);
    // The app's question was why the window is here: it goes once nothing
    // else waits.
    closeAfterDecision(othersWaiting);
  };
  const name = request.appName || app?.name || shortId(request.appId);
  const isIdentity = request.requestKind === "identity";
  return (
    <Notice testId={`admin-request-${request.id}`} icon="user"
      actions={
        <>
          {isIdentity && locals.length > 1 && (
            <IdentityPick identities={locals} value={choice} onChange={setChoice} testId="admin-request-identity" />
          )}
          <button type="button" class="btn btn-primary btn-sm" data-testid="admin-request-allow" disabled={busy || (isIdentity && !choice)} onClick={() => answer(true)}>
            {isIdentity && locals.length === 1 ? t("dashboard.questions.giveIdentity", { name: locals[0].name }) : t("dashboard.questions.allow")}
          </button>
          <button type="button" class="btn btn-sm" data-testid="admin-request-refuse" disabled={busy} onClick={() => answer(false)}>{t("dashboard.questions.refuse")}</button>
        </>
      }>
      <strong>
        {isIdentity
          ? t("dashboard.questions.identityTitle", { app: name })
          : request.requestKind === "login"
            ? t("dashboard.questions.loginTitle", { app: name })
            : t("dashboard.questions.otherTitle", { app: name, type: request.requestType })}
      </strong>
      <AppKey appId={request.appId} given={request.given || app?.given || ""} />
      {isIdentity && locals.length === 0 && <span class="text-muted">{t("dashboard.questions.noIdentityYet")}</span>}
    </Notice>
  );
}

function NoIdentityNotice({ app, locals }: { app: App; locals: Identity[] }) {
  const [busy, setBusy] = useState(false);
  const [picked, setChoice] = useState("");
  const choice = picked || locals[0]?.uid || "";
  const give = async () => {
    setBusy(true);
    const settle = dash.deciding(decisionKey.grant(app.qsid));
    const ok = await grantIdentity(app.qsid, choice);
    settle(ok);
    setBusy(false);
    if (ok) done("dashboard.apps.granted", { app: app.name, name: nameOf(locals, choice) ?? "" });
  };
  return (
    <Notice testId={`no-identity-${app.name}`} icon="info"
      actions={
        <>
          {locals.length > 1 && (
            <IdentityPick identities={locals} value={choice} onChange={setChoice} testId="no-identity-choice" />
          )}
          <button type="button" class="btn btn-primary btn-sm" data-testid="no-identity-give" disabled={busy || !choice} onClick={give}>
            {locals.length === 1 ? t("dashboard.questions.giveIdentity", { name: locals[0].name }) : t("dashboard.questions.give")}
          </button>
        </>
      }>
      <strong>{t("dashboard.apps.noIdentityTitle", { app: app.name })}</strong>
    </Notice>
  );
}

// What the notices read of the dashboard's state.
const questions = (d: DashState) => ({ adminRequests: d.adminRequests, decided: d.decided });

export function Attention() {
  const s = useDashValue(questions, sameFields);
  const pending = usePendingApps();
  const apps = useApps();
  const ids = useIdentities();
  // A join under way holds a stand-in, which no app is to be given.
  const sent = useSent();
  const joining = standIns(sent.data);
  const locals = localIdentities(ids.data).filter((i) => !joining.has(i.uid));
  const idle = grantableApps(apps.data).filter((a) => a.online && a.identities.length === 0 && !predates(s.decided, apps.at, decisionKey.grant(a.qsid)));
  const requests = s.adminRequests.filter((r) => unanswered(s.decided, decisionKey.admin(r.id)));
  const items = (pending.data?.length ?? 0) + requests.length + (locals.length > 0 ? idle.length : 0);
  if (items === 0) return null;
  return (
    <div class="stack attention" data-testid="attention" aria-label={t("dashboard.questions.title")}>
      {(pending.data ?? []).map((p) => <PendingAppNotice app={p} />)}
      {requests.map((r) => (
        <AdminRequestNotice request={r} locals={locals} apps={apps.data ?? []} pending={pending.data ?? []} />
      ))}
      {locals.length > 0 && idle.map((a) => <NoIdentityNotice app={a} locals={locals} />)}
    </div>
  );
}

// How many things wait, for the navigation's badge.
export function useAttentionCount(): number {
  const s = useDashValue(questions, sameFields);
  const pending = usePendingApps();
  const requests = s.adminRequests.filter((r) => unanswered(s.decided, decisionKey.admin(r.id)));
  return (pending.data?.length ?? 0) + requests.length;
}
