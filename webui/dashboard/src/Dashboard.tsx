// The Quon dashboard: the administration app of this device's Quon core.
// A top bar with the link's standing, the navigation (People, Apps,
// Settings) and the screen; while the link is not approved, a screen that
// says why and what to do instead of screens that cannot work.
import { useState } from "preact/hooks";
import { closeDashboard, DASHBOARD_LABEL } from "../../src/bridge/dashboard";
import { windowLabel } from "../../src/bridge/native";
import { t } from "../../src/i18n";
import { useLocale } from "../../src/ui/hooks";
import { Icon, type IconName } from "../../src/ui/Icon";
import { Spinner } from "../../src/ui/parts";
import { Toasts } from "../../src/ui/Toasts";
import { Apps } from "./Apps";
import { Attention, useAttentionCount } from "./Attention";
import { refreshLink } from "./client";
import { useDashValue } from "./hooks";
import { People } from "./people/People";
import { useRequests } from "./queries";
import { Settings } from "./Settings";
import { sameFields, type Link } from "./state";

const SECTIONS: { key: "people" | "apps" | "settings"; icon: IconName }[] = [
  { key: "people", icon: "users" },
  { key: "apps", icon: "shield" },
  { key: "settings", icon: "settings" },
];

type Section = (typeof SECTIONS)[number]["key"];

// The link not approved: waiting for the core, waiting for another admin
// app's approval, or refused by the core.
function LinkScreen({ link }: { link: Link }) {
  const [asking, setAsking] = useState(false);
  const again = async () => {
    setAsking(true);
    await refreshLink();
    setAsking(false);
  };
  if (link.state === "connecting") {
    return (
      <div class="splash" data-testid="link-screen" data-state="connecting">
        <img src="/dashboard/icon.png" alt="" width={96} height={96} />
        <h1>{t("dashboard.link.connectingTitle")}</h1>
        <p class="row"><Spinner />{t("dashboard.link.connecting")}</p>
      </div>
    );
  }
  const pending = link.state === "pending";
  return (
    <div class="splash" data-testid="link-screen" data-state={link.state}>
      <span class="empty-icon link-icon"><Icon name={pending ? "clock" : "alert"} size="lg" /></span>
      <h1>{t(pending ? "dashboard.link.pendingTitle" : "dashboard.link.deniedTitle")}</h1>
      <p>{t(pending ? "dashboard.link.pendingLead" : "dashboard.link.deniedLead")}</p>
      {link.reason && <p class="link-reason" data-testid="link-reason">{t("dashboard.link.reason", { reason: link.reason })}</p>}
      <p class="text-muted">{t(pending ? "dashboard.link.pendingWhat" : "dashboard.link.deniedWhat")}</p>
      <button type="button" class="btn" data-testid="link-refresh" disabled={asking} onClick={again}>
        {asking ? <Spinner /> : <Icon name="refresh" size="sm" />}
        {t("dashboard.link.check")}
      </button>
    </div>
  );
}

function TopBar({ link }: { link: Link }) {
  const inWindow = windowLabel() === DASHBOARD_LABEL;
  const dot = link.state === "approved" ? "connected" : link.state === "denied" ? "disconnected" : "connecting";
  return (
    <header class="topbar" data-testid="dash-topbar">
      <div class="topbar-title">
        <img src="/dashboard/icon.png" alt="" />
        <span>{t("dashboard.title")}</span>
      </div>
      <div class="topbar-drag" />
      <span class="status-dot" data-testid="link-state" data-state={dot} title={t(`dashboard.link.state.${link.state}`)} />
      <span class="text-muted text-sm link-label">{t(`dashboard.link.state.${link.state}`)}</span>
      {inWindow && (
        <button type="button" class="btn btn-sm" data-testid="dash-close" onClick={() => closeDashboard()}>
          {t("dashboard.close")}
        </button>
      )}
    </header>
  );
}

function Nav({ current, set }: { current: Section; set: (s: Section) => void }) {
  const waiting = useAttentionCount();
  const requests = useRequests();
  const incoming = (requests.data ?? []).filter((r) => !r.declined).length;
  const badge = { people: incoming, apps: waiting, settings: 0 };
  return (
    <nav class="sidebar" aria-label={t("dashboard.nav.label")}>
      <div class="nav">
        {SECTIONS.map((s) => (
          <button type="button" class="nav-item" data-testid={`dash-nav-${s.key}`} aria-current={s.key === current ? "page" : undefined} onClick={() => set(s.key)}>
            <Icon name={s.icon} />
            <span>{t(`dashboard.nav.${s.key}`)}</span>
            {badge[s.key] > 0 && <span class="nav-badge" data-testid={`dash-nav-${s.key}-badge`} aria-label={t("dashboard.nav.waiting", { count: badge[s.key] })}>{badge[s.key]}</span>}
          </button>
        ))}
      </div>
    </nav>
  );
}

export function Dashboard() {
  const s = useDashValue((d) => ({ ready: d.ready, failed: d.failed, link: d.link }), sameFields);
  const locale = useLocale();
  const [current, setCurrent] = useState<Section>("people");
  const linked = s.ready && s.link.state === "approved";
  return (
    <div id="dash-root" class="app dash" data-testid="dashboard" data-locale={locale} data-link={s.link.state}>
      <TopBar link={s.link} />
      <Nav current={current} set={setCurrent} />
      <main class="main">
        <div class="view">
          {s.failed ? (
            <div class="splash" data-testid="dash-unreachable">
              <span class="empty-icon link-icon"><Icon name="unplugged" size="lg" /></span>
              <h1>{t("dashboard.unreachableTitle")}</h1>
              <p>{t("dashboard.unreachable")}</p>
              <button type="button" class="btn btn-primary" data-testid="dash-reload" onClick={() => location.reload()}>{t("common.retry")}</button>
            </div>
          ) : !linked ? (
            <LinkScreen link={s.ready ? s.link : { state: "connecting" }} />
          ) : (
            <div class="page" data-testid={`dash-screen-${current}`}>
              <header class="page-header">
                <h1>{t(`dashboard.nav.${current}`)}</h1>
                <p class="text-muted">{t(`dashboard.lead.${current}`)}</p>
              </header>
              <Attention />
              {current === "people" && <People />}
              {current === "apps" && <Apps />}
              {current === "settings" && <Settings />}
            </div>
          )}
        </div>
      </main>
      <Toasts />
    </div>
  );
}
