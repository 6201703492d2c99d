// Getting started: the profile, or an invitation to make one; the first
// steps; and the recent discussions, or an empty state that leads to them.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { openDashboard } from "../bridge/dashboard";
import { hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { activeIdentity, uidBytes } from "../app/identity";
import { open } from "../app/navigation";
import { rpc } from "../app/rpc";
import { relativeTime } from "../app/time";
import { t } from "../i18n";
import { OpenDashboardButton } from "../shell/OpenDashboard";
import { useAppState } from "../ui/hooks";
import { Icon, type IconName } from "../ui/Icon";
import { Avatar, EmptyState, SkeletonList } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";

type Row = Record<string, unknown>;
interface Data {
  profile: Row | null;
  discussions: Row[];
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

// One identity's profile and its latest discussions; queried again when
// documents change. A failure shows a toast and an empty section.
function useStart(uid: string | undefined, changedAt: number): Data | undefined {
  const [data, setData] = useState<Data | undefined>();
  useEffect(() => {
    if (!uid) return;
    let live = true;
    Promise.all([rpc("profile.get", [uidBytes(uid)]), rpc("discussion.list", [uidBytes(uid), { limit: 5 }])]).then(([p, d]) => {
      if (!live) return;
      for (const [op, [error]] of [["profile.get", p], ["discussion.list", d]] as const) {
        if (error !== undefined) {
          console.error(`${op} failed:`, error);
          showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `${op}: ${errorText(error)}` });
        }
      }
      setData({
        profile: p[0] === undefined && p[1] && typeof p[1] === "object" ? (p[1] as Row) : null,
        discussions: d[0] === undefined && Array.isArray(d[1]) ? (d[1] as Row[]) : [],
      });
    });
    return () => void (live = false);
  }, [uid, changedAt]);
  return uid ? data : undefined;
}

function Step({ icon, title, detail, done, children }: { icon: IconName; title: string; detail: string; done: boolean; children?: preact.ComponentChildren }) {
  return (
    <li class="list-item" data-done={String(done)}>
      <span class="empty-icon" style={{ width: "36px", height: "36px", margin: 0, background: done ? "var(--success-soft)" : undefined, color: done ? "var(--success)" : undefined }}>
        <Icon name={done ? "check" : icon} size="sm" />
      </span>
      <div class="list-item-main">
        <span class="list-item-title">{title}</span>
        <span class="list-item-meta wrap">{detail}</span>
      </div>
      {children}
    </li>
  );
}

export function GettingStartedPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const data = useStart(me?.uid, s.documentsChangedAt);
  const profile = data?.profile;
  const name = text(profile?.alias) || me?.name || "";
  const picture = hexOf((profile?.image as Row | undefined)?.hash);

  if (s.ready && !me) {
    return (
      <div class="page" data-testid="getting-started">
        <EmptyState icon="user" title={t("splash.waitingIdentity.title")} text={t("splash.waitingIdentity.hint")} testId="getting-started-no-identity">
          <OpenDashboardButton testId="getting-started-open-dashboard" primary />
        </EmptyState>
      </div>
    );
  }

  const openDiscussion = (hash: string | undefined) => {
    if (!hash) return;
    store.update((st) => void (st.openDiscussion = hash));
    open("view:discussion");
  };

  return (
    <div class="page" data-testid="getting-started">
      <header class="page-header">
        <h1>{t("gettingStarted.welcome")}</h1>
        <p class="text-muted">{t("gettingStarted.lead")}</p>
      </header>

      <section class="card" data-testid="getting-started-profile">
        {!data ? (
          <SkeletonList rows={1} />
        ) : profile ? (
          <div class="card-body row">
            <Avatar size="lg" name={name} src={picture ? imageUrl(picture, "square100") : undefined} />
            <div class="list-item-main">
              <h2 data-testid="profile-name">{name}</h2>
              {text(profile.status) && <p class="text-muted" data-testid="profile-status">{text(profile.status)}</p>}
            </div>
            <button type="button" class="btn" data-testid="profile-edit-open" onClick={() => open("modal:ProfileEdit")}>
              <Icon name="edit" size="sm" />
              {t("action.profile.edit.label")}
            </button>
          </div>
        ) : (
          <div class="card-body row" data-testid="profile-invite">
            <Avatar size="lg" name={me?.name} />
            <div class="list-item-main">
              <h2>{t("gettingStarted.profile.title")}</h2>
              <p class="text-muted">{t("gettingStarted.profile.detail")}</p>
            </div>
            <button type="button" class="btn btn-primary" data-testid="profile-create" onClick={() => open("modal:ProfileEdit")}>
              {t("gettingStarted.profile.create")}
            </button>
          </div>
        )}
      </section>

      <section>
        {/* The profile is the card above: each step is named once. */}
        <ul class="card list" data-testid="getting-started-steps">
          <Step icon="users" title={t("gettingStarted.contacts.title")} detail={t("gettingStarted.contacts.detail")} done={false}>
            <button type="button" class="btn btn-ghost btn-sm" data-testid="step-contacts" onClick={() => open("view:people")}>
              {t("action.nav.people.label")}
              <Icon name="chevronRight" size="sm" />
            </button>
          </Step>
          <Step icon="monitor" title={t("gettingStarted.hosts.title")} detail={t("gettingStarted.hosts.detail")} done={false}>
            {/* Devices are linked in the Quon dashboard, not in Ostrel's settings. */}
            <button type="button" class="btn btn-ghost btn-sm" data-testid="step-hosts" onClick={() => openDashboard()}>
              {t("dashboard.title")}
              <Icon name="chevronRight" size="sm" />
            </button>
          </Step>
          <Step icon="chat" title={t("gettingStarted.discussion.title")} detail={t("gettingStarted.discussion.detail")} done={!!data?.discussions.length}>
            <button type="button" class="btn btn-ghost btn-sm" data-testid="step-discussion" onClick={() => open("view:discussion")}>
              {t("action.nav.discussions.label")}
              <Icon name="chevronRight" size="sm" />
            </button>
          </Step>
        </ul>
      </section>

      <section class="stack" style={{ gap: "8px" }}>
        <h3 class="section-title">{t("action.nav.discussions.label")}</h3>
        <div class="card" data-testid="recent-discussions">
          {!data ? (
            <SkeletonList rows={3} />
          ) : data.discussions.length === 0 ? (
            <EmptyState icon="chat" title={t("discussion.list.emptyTitle")} text={t("discussion.list.emptyText")} testId="recent-discussions-empty">
              <button type="button" class="btn" data-testid="go-to-discussions" onClick={() => open("view:discussion")}>
                {t("gettingStarted.page.goToDiscussions")}
              </button>
            </EmptyState>
          ) : (
            <ul class="list">
              {data.discussions.map((d) => (
                <li>
                  <button type="button" class="list-item" data-testid={`recent-discussion-${hexOf(d.hash)}`} onClick={() => openDiscussion(hexOf(d.hash))}>
                    <Avatar name={text(d.name)} />
                    <span class="list-item-main">
                      <span class="list-item-title">{text(d.name) || t("common.unknown")}</span>
                      <span class="list-item-meta">{text(d.description) || text(d.workspaceName)}</span>
                    </span>
                    {typeof d.latestMessageTime === "number" && d.latestMessageTime > 0 && <span class="text-sm text-muted">{relativeTime(d.latestMessageTime)}</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      </section>
    </div>
  );
}
