// The lines above the view: the core's state (not connected, login
// pending, denied, key changed, with the core's explanation) and, once for
// all of them, the syncs that stopped on this device.
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import type { AppState } from "../bridge/store";
import { OpenDashboardButton } from "./OpenDashboard";
import { stopDetails, stopSentences, stopWriters, useStopNames } from "./sync_stops";

export type BannerKind = "pending" | "denied" | "coreKeyChanged" | "lost";

// Which banner the core's state calls for, if any: a login that is not
// "normal" first, then a core that is not connected.
export function bannerOf(s: Pick<AppState, "ready" | "coreConnected" | "coreLogin">): BannerKind | undefined {
  if (!s.ready) return undefined;
  if (s.coreLogin === "pending" || s.coreLogin === "denied" || s.coreLogin === "coreKeyChanged") return s.coreLogin;
  return s.coreConnected ? undefined : "lost";
}

export function ConnectionBanner() {
  const s = useAppState();
  const kind = bannerOf(s);
  if (!kind) return null;
  // The core's explanation is its own text, shown as text.
  const reason = s.coreReason ? <span data-testid="connection-banner-reason"> — {s.coreReason}</span> : null;
  if (kind === "pending") {
    return (
      <div class="banner banner-info" role="status" data-testid="connection-banner" data-login="pending">
        <Icon name="info" />
        <span class="banner-text">
          {t("connectionBanner.pending")} {t("splash.pending.hint")}
          {reason}
        </span>
        <OpenDashboardButton testId="connection-banner-open-dashboard" small primary />
      </div>
    );
  }
  if (kind === "denied" || kind === "coreKeyChanged") {
    return (
      <div class="banner banner-danger" role="alert" data-testid="connection-banner" data-login={kind}>
        <Icon name="alert" />
        <span class="banner-text">
          {t(`connectionBanner.${kind}`)}
          {reason}
        </span>
        {kind === "denied" && <OpenDashboardButton testId="connection-banner-open-dashboard" small />}
      </div>
    );
  }
  return (
      <div class="banner banner-warning" role="status" data-testid="connection-banner" data-login="lost">
        <Icon name="unplugged" />
        <span class="banner-text">
          {t("connectionBanner.lost")}
          {reason}
        </span>
      </div>
  );
}

// What this device's stopped syncs mean for the person, in words, with the
// ids folded away for support. The banner above the view and Settings
// both show it.
export function SyncStopText({ testId }: { testId: string }) {
  const s = useAppState();
  const looked = useStopNames(s);
  const sentences = stopSentences(stopWriters(s, looked));
  return (
    <span class="banner-text sync-stop-text" data-testid={testId}>
      {sentences.map((sentence) => <span class="sync-stop-sentence">{sentence}</span>)}
      <details class="sync-stop-details" data-testid={`${testId}-details`}>
        <summary>{t("syncStop.details")}</summary>
        <code>{stopDetails(s.stoppedSyncs)}</code>
      </details>
    </span>
  );
}

// One banner however many trees stopped; it goes when the list is empty.
export function SyncStops() {
  const s = useAppState();
  if (!s.ready || s.stoppedSyncs.length === 0) return null;
  return (
    <div class="banner banner-warning" role="status" data-testid="sync-stopped" data-stopped={s.stoppedSyncs.length}>
      <Icon name="pause" />
      <SyncStopText testId="sync-stopped-text" />
    </div>
  );
}
