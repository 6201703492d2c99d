// The dashboard's link to the backend: the application UI's service and
// console mirror, without the application's store.
import { ConsoleMirror } from "../../src/bridge/console_mirror";
import { quon as quonCall } from "../../src/bridge/dashboard";
import { nativeShim } from "../../src/bridge/native";
import { applyPageMarks } from "../../src/bridge/page_marks";
import { RpcService } from "../../src/bridge/service";
import type { Result } from "../../src/bridge/client";

const mirror = new ConsoleMirror();
let service: RpcService | undefined;

export function bootDashboard(): void {
  mirror.install(console as unknown as Record<string, unknown>, window);
  applyPageMarks(document.documentElement, navigator.userAgent, navigator.platform);
  const shim = nativeShim();
  if (!shim) return;
  mirror.attach((entry) => shim.invoke("webui_log", entry));
  service = new RpcService(shim);
  (window as { rpc?: RpcService }).rpc = service;
  service.connect().catch((e) => console.error("Failed to connect:", e));
}

// One platform operation through "quon".
export function quon(operation: string, args: unknown = []): Promise<Result> {
  const s = service;
  if (!s) return Promise.resolve([new Error("not connected"), undefined]);
  return quonCall((op, a) => s.requestAsync(op, a), operation, args);
}
