// The page's start, before the UI renders: the console mirror, the page
// marks, and the connection to the backend through the command shim.
import { Connection } from "./connection";
import { ConsoleMirror } from "./console_mirror";
import { nativeShim } from "./native";
import { applyPageMarks } from "./page_marks";
import { Store } from "./store";

export const mirror = new ConsoleMirror();
export const store = new Store();
export let connection: Connection | undefined;

export function boot(): void {
  mirror.install(console as unknown as Record<string, unknown>, window);
  applyPageMarks(document.documentElement, navigator.userAgent, navigator.platform);
  // The store joins the page's diagnostics beside `rpc`.
  (window as { ostrelStore?: Store }).ostrelStore = store;
  const shim = nativeShim();
  if (!shim) {
    // A page opened outside the program (a plain browser): no backend.
    console.warn("no command shim: the page runs without the program");
    return;
  }
  mirror.attach((entry) => shim.invoke("webui_log", entry));
  connection = new Connection({ shim, store, events: window, focusWindow: () => window.focus() });
  void connection.connect();
}
