import { render } from "preact";
import "./fonts.css";
import "../../src/ui/tokens.css";
import "../../src/ui/components.css";
import "../../src/shell/shell.css";
import "./dashboard.css";
import { i18n } from "../../src/i18n";
import { SETTING_LOCALE, uiLocale } from "../../src/bridge/settings";
import { initTheme, SETTING_THEME, setTheme, themeChoice } from "../../src/ui/theme";
import { Dashboard } from "./Dashboard";
import { bootDashboard } from "./client";

// The gate ran first; a web view too old keeps its notice. The language and
// theme are Ostrel's window's own (one origin, one local storage), and
// follow a change made there.
const root = document.getElementById("root");
if (root && !(window as { __WEBVIEW_UNSUPPORTED__?: boolean }).__WEBVIEW_UNSUPPORTED__) {
  initTheme();
  document.documentElement.lang = i18n.language;
  window.addEventListener("storage", (e) => {
    if (e.key === SETTING_LOCALE && uiLocale() !== i18n.locale) i18n.set(uiLocale());
    if (e.key === SETTING_THEME) {
      const v = e.newValue === "light" || e.newValue === "dark" ? e.newValue : "system";
      if (v !== themeChoice()) setTheme(v);
    }
  });
  // As in Ostrel's window: the language and theme switches, for the page's
  // diagnostics.
  (window as { ostrelUi?: unknown }).ostrelUi = { setLocale: (l: string) => i18n.set(l), setTheme };
  bootDashboard();
  render(<Dashboard />, root);
}
