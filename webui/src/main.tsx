import { render } from "preact";
import "./fonts.css";
import "./app.css";
import { App } from "./App";
import { boot } from "./bridge/boot";

// The inline gate ran first; when it found a web view too old it has put
// its notice in the root and the UI stays out of the way.
const root = document.getElementById("root");
if (root && !(window as { __WEBVIEW_UNSUPPORTED__?: boolean }).__WEBVIEW_UNSUPPORTED__) {
  boot();
  render(<App />, root);
}
