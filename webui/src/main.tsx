import { render } from "preact";
import "./fonts.css";
import "./ui/tokens.css";
import "./ui/components.css";
import "./shell/shell.css";
import { App } from "./App";
import { setLocale } from "./app/locale";
import { boot } from "./bridge/boot";
import { i18n } from "./i18n";
import { initTheme, setTheme } from "./ui/theme";

// The inline gate ran first; when it found a web view too old it has put
// its notice in the root and the UI stays out of the way.
const root = document.getElementById("root");
if (root && !(window as { __WEBVIEW_UNSUPPORTED__?: boolean }).__WEBVIEW_UNSUPPORTED__) {
  initTheme();
  document.documentElement.lang = i18n.language;
  // Beside the store in the page's diagnostics: the language and theme
  // switches the settings screen calls.
  (window as { ostrelUi?: unknown }).ostrelUi = { setLocale, setTheme };
  boot();
  render(<App />, root);
}
