// Shown until the page's connection is ready: the icon, where it stands,
// and a way out when connecting failed.
import { t } from "../i18n";
import { Spinner } from "../ui/parts";

export function Splash({ failed }: { failed: boolean }) {
  const state = failed ? "disconnected" : "connecting";
  return (
    <main class="splash" data-testid="splash">
      <img src="/ostrel-icon.png" alt="" width={96} height={96} />
      <h1>Ostrel</h1>
      {failed ? (
        <>
          <p data-testid="connection-state" data-state={state}>{t("rpc.notConnected")}</p>
          <button type="button" class="btn btn-primary" data-testid="splash-retry" onClick={() => location.reload()}>
            {t("common.retry")}
          </button>
        </>
      ) : (
        <p class="row" data-testid="connection-state" data-state={state}>
          <Spinner />
          {t("splash.connecting")}
        </p>
      )}
    </main>
  );
}
