// The top bar: a drag region with the title, the connection dot, reload,
// the theme cycle and, on desktop pages other than macOS, the window's
// minimize, maximize or restore, and close buttons.
import { useEffect, useState } from "preact/hooks";
import { isMaximized, toggleMaximize, windowCommand } from "../bridge/window_ops";
import { t } from "../i18n";
import { useAppState, useTheme } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { nextTheme, setTheme, type ThemeChoice } from "../ui/theme";
import { connectionState } from "./connection_state";

const THEME_ICON = { system: "monitor", light: "sun", dark: "moon" } as const;

function desktopMarks(): { desktop: boolean; mac: boolean } {
  const d = document.documentElement.dataset;
  return { desktop: d.desktop === "true", mac: d.platform === "darwin" };
}

// A window command that fails is logged: the bar stays usable.
function act(p: Promise<unknown>, what: string): void {
  p.catch((e) => console.error(`${what} failed:`, e));
}

export function TopBar() {
  const state = useAppState();
  const theme = useTheme();
  const { desktop, mac } = desktopMarks();
  const showWindowButtons = desktop && !mac;
  const [maximized, setMaximized] = useState(false);

  // Asked at start and whenever the page is resized: the window manager
  // maximizes or restores after the toggle has answered, and may do so on
  // its own (a double click on the title).
  useEffect(() => {
    if (!showWindowButtons) return;
    const ask = () => isMaximized().then(setMaximized, (e) => console.error("is_maximized failed:", e));
    ask();
    window.addEventListener("resize", ask);
    return () => window.removeEventListener("resize", ask);
  }, []);

  // Dragging starts from the bar itself and its title, never from a control.
  const onMouseDown = (e: MouseEvent) => {
    if (!desktop || e.button !== 0) return;
    if ((e.target as HTMLElement).closest("button, input, select, a, [role=menu]")) return;
    act(windowCommand("startDragging"), "start_dragging");
  };

  const status = connectionState(state);
  const themeLabel = (c: ThemeChoice) => t(`topbar.theme.${c}`);

  return (
    <header class="topbar" data-testid="topbar" onMouseDown={onMouseDown} data-drag-region={desktop ? "" : undefined}>
      <div class="topbar-title" data-drag-region={desktop && !mac ? "" : undefined}>
        <img src="/ostrel-icon.png" alt="" />
        <span>Ostrel</span>
      </div>
      <div class="topbar-drag" />
      <span class="status-dot" data-testid="connection-state" data-state={status} title={t(status === "connected" ? "syncStatus.onlineHint" : "rpc.notConnected")} />
      <button type="button" class="icon-btn" data-testid="topbar-reload" aria-label={t("topbar.refresh")} title={t("topbar.refresh")} onClick={() => location.reload()}>
        <Icon name="reload" />
      </button>
      <button
        type="button"
        class="icon-btn"
        data-testid="topbar-theme"
        data-theme-choice={theme}
        aria-label={themeLabel(theme)}
        title={`${themeLabel(theme)} → ${themeLabel(nextTheme(theme))}`}
        onClick={() => setTheme(nextTheme(theme))}
      >
        <Icon name={THEME_ICON[theme]} />
      </button>
      {showWindowButtons && (
        <>
          <span class="topbar-sep" />
          <button type="button" class="icon-btn window-btn" data-testid="window-minimize" aria-label={t("topbar.window.minimize")} title={t("topbar.window.minimize")} onClick={() => act(windowCommand("minimize"), "minimize")}>
            <Icon name="minimize" size="sm" />
          </button>
          <button
            type="button"
            class="icon-btn window-btn"
            data-testid="window-maximize"
            data-maximized={String(maximized)}
            aria-label={t(maximized ? "topbar.window.restore" : "topbar.window.maximize")}
            title={t(maximized ? "topbar.window.restore" : "topbar.window.maximize")}
            onClick={() => toggleMaximize().then(setMaximized, (e) => console.error("toggle_maximize failed:", e))}
          >
            <Icon name={maximized ? "restore" : "maximize"} size="sm" />
          </button>
          <button type="button" class="icon-btn window-btn close" data-testid="window-close" aria-label={t("topbar.window.close")} title={t("topbar.window.close")} onClick={() => act(windowCommand("close"), "close")}>
            <Icon name="close" size="sm" />
          </button>
        </>
      )}
    </header>
  );
}
