import { render } from "preact";
import "./fonts.css";
import "./dashboard.css";
import { Dashboard } from "./Dashboard";
import { bootDashboard } from "./client";

const root = document.getElementById("root");
if (root && !(window as { __WEBVIEW_UNSUPPORTED__?: boolean }).__WEBVIEW_UNSUPPORTED__) {
  bootDashboard();
  render(<Dashboard />, root);
}
