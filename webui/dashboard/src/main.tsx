import { render } from "preact";
import "./fonts.css";
import "./dashboard.css";
import { Dashboard } from "./Dashboard";

const root = document.getElementById("root");
if (root && !(window as { __WEBVIEW_UNSUPPORTED__?: boolean }).__WEBVIEW_UNSUPPORTED__) {
  render(<Dashboard />, root);
}
