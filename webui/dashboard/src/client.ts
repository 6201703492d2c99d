// The dashboard's link to the backend: the application UI's service and
// console mirror, without the application's store. The window's server
// carries the core's operations through "quon" [operation, args], the
// link's standing through "dashboard.status", and the core's signals for
// admin apps, with the link's own, on "signals".
import { ConsoleMirror } from "../../src/bridge/console_mirror";
import { quon as quonCall } from "../../src/bridge/dashboard";
import { nativeShim, type NativeShim } from "../../src/bridge/native";
import { applyPageMarks } from "../../src/bridge/page_marks";
import { RpcService } from "../../src/bridge/service";
import { fromWire } from "../../src/bridge/transforms";
import type { Result } from "../../src/bridge/client";
import { adminRequestOf, pendingOf, requestsOf } from "./data";
import { DashStore, linkOf } from "./state";

export const dash = new DashStore();
const mirror = new ConsoleMirror();
let service: RpcService | undefined;

export function bootDashboard(): void {
  mirror.install(console as unknown as Record<string, unknown>, window);
  applyPageMarks(document.documentElement, navigator.userAgent, navigator.platform);
  const shim = nativeShim();
  if (!shim) {
    console.warn("no command shim: the dashboard runs without the program");
    dash.update((s) => void (s.failed = true));
    return;
  }
  mirror.attach((entry) => shim.invoke("webui_log", entry));
  void connect(shim, dash);
}

// Attaches the channel, subscribes to the signals and reads the link's
// standing; the page is ready at the stream's ["ok"].
export async function connect(shim: NativeShim, store: DashStore): Promise<RpcService | undefined> {
  const s = new RpcService(shim);
  service = s;
  (globalThis as { rpc?: RpcService }).rpc = s;
  try {
    await s.connect();
  } catch (e) {
    console.error("Failed to connect:", e);
    store.update((d) => void (d.failed = true));
    return undefined;
  }
  s.request("signals", [], (error, data) => {
    if (error !== undefined) {
      console.error("Signal subscription error:", error);
      store.update((d) => void (d.failed = true));
      return;
    }
    if (!Array.isArray(data)) return;
    if (data.length === 1 && data[0] === "ok") {
      store.update((d) => void (d.ready = true));
      void refreshLink(store);
      return;
    }
    const [name, payload] = data as [unknown, unknown];
    if (typeof name !== "string") return;
    const was = store.state.link.state;
    store.signal(name, fromWire(payload));
    // Approved now: the questions that waited meanwhile are read.
    if (was !== "approved" && store.state.link.state === "approved") void refreshQuestions(store);
  });
  return s;
}

// The standing now, and once approved the questions already waiting
// (those that arrived before this page subscribed).
export async function refreshLink(store: DashStore = dash): Promise<void> {
  const s = service;
  if (!s) return;
  const [error, data] = await s.requestAsync("dashboard.status", []);
  if (error !== undefined) {
    console.error("dashboard.status failed:", error);
    return;
  }
  const link = linkOf(data);
  if (link) store.signal("dashboard.link", link);
  if (link?.state === "approved") await refreshQuestions(store);
}

export async function refreshQuestions(store: DashStore = dash): Promise<void> {
  const [error, data] = await quon("admin.requests", []);
  if (error === undefined && Array.isArray(data)) {
    const requests = data.map(adminRequestOf).filter((r) => r !== undefined);
    store.update((d) => void (d.adminRequests = requests));
  }
}

// One core operation through "quon"; [error, data] as the bridge gives
// them, the core's error ({code, msg}) unchanged.
export function quon(operation: string, args: unknown[] = []): Promise<Result> {
  const s = service;
  if (!s) return Promise.resolve([new Error("not connected"), undefined]);
  return quonCall((op, a) => s.requestAsync(op, a), operation, args);
}

// Whether anything still waits for the person: a request to answer, an app
// asking to use Quon or an app's question. Read from the
// core; a read that fails counts as waiting.
export async function othersWaiting(store: DashStore = dash): Promise<boolean> {
  if (store.state.adminRequests.length > 0) return true;
  const [[requestsError, requests], [pendingError, pending]] = await Promise.all([quon("identity.contact.request.list"), quon("app.pending")]);
  if (requestsError !== undefined || pendingError !== undefined) return true;
  return requestsOf(requests).some((r) => !r.declined) || pendingOf(pending).length > 0;
}
