// Settings: language, notifications and developer mode; this identity's
// devices; backups; storage lending; the trash; stopped syncs.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { readSetting } from "../bridge/settings";
import { activeIdentity, uidBytes } from "../app/identity";
import { setLocale } from "../app/locale";
import { rpc, rpcOr } from "../app/rpc";
import { relativeTime } from "../app/time";
import { t } from "../i18n";
import { LANGUAGES } from "../i18n/catalogues";
import { useAppState, useLocale } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, SkeletonList, Spinner } from "../ui/parts";
import { msg, showToast } from "../ui/toast";
import { OpenDashboardButton } from "../shell/OpenDashboard";
import { SyncStopText } from "../shell/Banners";
import { usePersonName } from "../discussions/CommentItem";
import { AppMapSection } from "./settings/AppMap";
import { BackupSection } from "./settings/BackupSection";
import { DevToolsSections } from "./settings/DevTools";
import { deviceLine, type DeviceLine } from "./settings/devices";
import { LendingSection } from "./settings/Lending";
import "./settings/settings.css";

type Row = Record<string, unknown>;
const text = (v: unknown) => (typeof v === "string" ? v : "");
export const SETTING_DEV_MODE = "ostrel.devMode";

function devModeOn(): boolean {
  return readSetting(SETTING_DEV_MODE) === "1";
}

function Section({ id, title, children }: { id: string; title: string; children: preact.ComponentChildren }) {
  return (
    <section class="stack" style={{ gap: "var(--space-2)" }} id={`settings-${id}`}>
      <h3 class="section-title">{title}</h3>
      <div class="card" data-testid={`settings-section-${id}`}>
        {children}
      </div>
    </section>
  );
}

function General({ dev, setDev }: { dev: boolean; setDev: (on: boolean) => void }) {
  const locale = useLocale();
  const [sending, setSending] = useState(false);
  const test = async () => {
    setSending(true);
    if (await rpcOr("notify.test", [])) showToast({ kind: "success", text: msg("settings.general.testNotificationSent") });
    setSending(false);
  };
  return (
    <div class="card-body">
      <div class="setting-row">
        <span class="list-item-main">
          <label class="list-item-title" for="settings-language">{t("settings.general.language")}</label>
        </span>
        <select id="settings-language" class="select" data-testid="settings-language" value={locale} onChange={(e) => setLocale((e.target as HTMLSelectElement).value)}>
          {LANGUAGES.map((l) => (
            <option value={l.id}>{l.name}</option>
          ))}
        </select>
      </div>
      <div class="setting-row">
        <span class="list-item-main">
          <span class="list-item-title">{t("settings.section.notifications")}</span>
          <span class="list-item-meta wrap">{t("settings.general.testNotificationHint")}</span>
        </span>
        <button type="button" class="btn" data-testid="settings-notify-test" disabled={sending} onClick={test}>
          {sending && <Spinner />}
          {t("settings.general.testNotification")}
        </button>
      </div>
      <div class="setting-row">
        <span class="list-item-main">
          <label class="list-item-title" for="settings-dev-mode">{t("settings.general.devMode")}</label>
          <span class="list-item-meta wrap">{t("settings.general.devModeHint")}</span>
        </span>
        <input id="settings-dev-mode" type="checkbox" class="check" data-testid="settings-dev-mode" checked={dev}
          onChange={(e) => setDev((e.target as HTMLInputElement).checked)} />
      </div>
    </div>
  );
}

function Devices() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [hosts, setHosts] = useState<"loading" | "unavailable" | Row[]>("loading");
  useEffect(() => {
    if (!me) return setHosts("unavailable");
    rpc("appState.hosts", [uidBytes(me.uid)]).then(([e, d]) => setHosts(e === undefined && Array.isArray(d) ? (d as Row[]) : "unavailable"));
  }, [s.documentsChangedAt, me?.uid]);
  if (hosts === "loading") return <SkeletonList rows={1} />;
  if (hosts === "unavailable") {
    // This device at least is known from the connection.
    return (
      <ul class="list" data-testid="settings-devices" data-state="unavailable">
        <li class="list-item">
          <span class="empty-icon" style={{ width: "36px", height: "36px", margin: 0 }}>
            <Icon name="monitor" size="sm" />
          </span>
          <span class="list-item-main">
            <span class="list-item-title">{t("settings.devices.computer")}</span>
            <span class="list-item-meta wrap">{t("settings.devices.listUnavailable")}</span>
          </span>
          <span class="badge">{t("settings.devices.thisDevice")}</span>
        </li>
      </ul>
    );
  }
  const lines = hosts.map(deviceLine).filter((d) => d !== undefined);
  const mine = (d: DeviceLine) => d.self || d.hid === s.hostId;
  const ordered = [...lines.filter(mine), ...lines.filter((d) => !mine(d))];
  return (
    <ul class="list" data-testid="settings-devices">
      {ordered.map((d) => (
        <li class="list-item" data-testid={`settings-device-${d.hid}`} data-backed-up={String(d.backedUpAt > 0)}>
          <span class="empty-icon" style={{ width: "36px", height: "36px", margin: 0 }}>
            <Icon name="monitor" size="sm" />
          </span>
          <span class="list-item-main">
            <span class="list-item-title">{d.name || (d.mobile ? t("settings.devices.phoneOrTablet") : t("settings.devices.computer"))}</span>
            <span class="list-item-meta wrap">
              {[d.os, d.version, d.backedUpAt > 0 ? t("settings.devices.backedUpAt", { time: relativeTime(d.backedUpAt) }) : t("settings.devices.noBackups")]
                .filter(Boolean)
                .join(" · ")}
              {d.lendsTo.map((uid) => <LendsTo uid={uid} />)}
            </span>
          </span>
          {mine(d) && <span class="badge">{t("settings.devices.thisDevice")}</span>}
        </li>
      ))}
    </ul>
  );
}

function LendsTo({ uid }: { uid: string }) {
  const name = usePersonName(uid);
  return <>{` · ${t("settings.devices.lendsTo", { name: name || t("settings.devices.unknownContact") })}`}</>;
}

function Trash() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [items, setItems] = useState<Row[] | undefined>();
  const [confirming, setConfirming] = useState<string | undefined>();
  useEffect(() => {
    rpcOr("trash.list", [{ limit: 100 }], "settings.trash.error.load").then((r) => setItems(Array.isArray(r?.data) ? (r.data as Row[]) : []));
  }, [s.documentsChangedAt]);

  const restore = async (hash: unknown) => {
    if (!me) return;
    await rpcOr("trash.restore", [uidBytes(me.uid), hash], "settings.trash.error.restore");
  };
  const purge = async (hash: unknown) => {
    setConfirming(undefined);
    await rpcOr("document.purge", [hash], "settings.trash.error.purge");
  };

  if (!items) return <SkeletonList rows={2} />;
  if (items.length === 0) return <EmptyState icon="trash" title={t("settings.trash.empty")} text={t("settings.trash.intro")} testId="settings-trash-empty" />;
  return (
    <ul class="list" data-testid="settings-trash">
      {items.map((item) => {
        const hash = hexOf(item.hash) ?? "";
        const content = (item.content ?? {}) as Row;
        const title = text(content.name) || text(content.title) || text(content.alias) || text(content.text) || t("settings.trash.untitled");
        return (
          <li class="list-item" data-testid={`trash-${hash}`}>
            <span class="empty-icon" style={{ width: "36px", height: "36px", margin: 0 }}>
              <Icon name="trash" size="sm" />
            </span>
            <span class="list-item-main">
              <span class="list-item-title">{title}</span>
              <span class="list-item-meta">
                {text(item.type)}
                {typeof item.deletedAt === "number" && ` · ${t("settings.trash.deletedAt", { time: relativeTime(item.deletedAt) })}`}
              </span>
            </span>
            {confirming === hash ? (
              <span class="confirm-inline" role="group" aria-label={t("settings.trash.purgeConfirm")}>
                <span class="text-sm">{t("settings.trash.purgeConfirm")}</span>
                <button type="button" class="btn btn-sm" data-testid={`trash-purge-cancel-${hash}`} onClick={() => setConfirming(undefined)}>
                  {t("common.cancel")}
                </button>
                <button type="button" class="btn btn-sm btn-danger" data-testid={`trash-purge-confirm-${hash}`} onClick={() => purge(item.hash)}>
                  {t("settings.trash.purge")}
                </button>
              </span>
            ) : (
              <>
                <button type="button" class="btn btn-sm" data-testid={`trash-restore-${hash}`} title={t("settings.trash.restoreTooltip")} onClick={() => restore(item.hash)} disabled={!me}>
                  {t("settings.trash.restoreTooltip")}
                </button>
                <button type="button" class="btn btn-sm btn-ghost" data-testid={`trash-purge-${hash}`} onClick={() => setConfirming(hash)}>
                  {t("settings.trash.purge")}
                </button>
              </>
            )}
          </li>
        );
      })}
    </ul>
  );
}

// This device's own sync: it cannot know how its other devices fare, so it
// speaks for itself, in the banner's words when something waits here.
function Syncs() {
  const s = useAppState();
  if (s.stoppedSyncs.length === 0) {
    return (
      <div class="card-body row" data-testid="settings-sync" data-stopped="0">
        <Icon name="check" size="sm" />
        <span class="text-muted">{t("settings.sync.running")}</span>
      </div>
    );
  }
  return (
    <div class="card-body row" data-testid="settings-sync" data-stopped={s.stoppedSyncs.length}>
      <Icon name="pause" size="sm" />
      <SyncStopText testId="settings-sync-text" />
    </div>
  );
}

export function SettingsPage() {
  const [dev, setDevState] = useState(devModeOn());
  const setDev = (on: boolean) => {
    try {
      if (on) localStorage.setItem(SETTING_DEV_MODE, "1");
      else localStorage.removeItem(SETTING_DEV_MODE);
    } catch {
      // Storage that cannot be written keeps the choice for this page only.
    }
    setDevState(on);
  };
  return (
    <div class="page" data-testid="settings">
      <header class="page-header">
        <h1>{t("settings.title")}</h1>
        <p class="text-muted">{t("action.nav.settings.description")}</p>
      </header>
      <Section id="general" title={t("settings.section.general")}>
        <General dev={dev} setDev={setDev} />
      </Section>
      <Section id="quon" title={t("dashboard.title")}>
        <div class="card-body">
          <div class="setting-row">
            <span class="list-item-main">
              <span class="list-item-meta wrap">{t("dashboard.openHint")}</span>
            </span>
            <OpenDashboardButton testId="settings-open-dashboard" />
          </div>
        </div>
      </Section>
      <Section id="devices" title={t("settings.section.devices")}>
        <Devices />
      </Section>
      <Section id="backup" title={t("settings.section.backup")}>
        <BackupSection />
      </Section>
      <Section id="storage" title={t("settings.section.storage")}>
        <LendingSection />
      </Section>
      <Section id="trash" title={t("settings.section.trash")}>
        <Trash />
      </Section>
      <Section id="sync" title={t("settings.section.sync")}>
        <Syncs />
      </Section>
      {dev && (
        <Section id="developer" title={t("settings.general.developer")}>
          <DevToolsSections />
          <div class="card-body stack dev-divided">
            <h4 class="section-title">{t("settings.appMap.title")}</h4>
            <AppMapSection />
          </div>
        </Section>
      )}
    </div>
  );
}
