// How screens call the backend: `rpc` gives [error, data] as the bridge
// does; `rpcOr` shows a failure as an error toast (its text from the
// catalogue, the backend's message as details) and gives undefined.
import { connection } from "../bridge/boot";
import type { Result } from "../bridge/client";
import { t } from "../i18n";
import { errorText, msg, showToast } from "../ui/toast";

export async function rpc(op: string, args: unknown[] = []): Promise<Result> {
  const service = connection?.service;
  if (!service || !service.ready) return [new Error(t("rpc.notConnected")), undefined];
  try {
    return await service.requestAsync(op, args);
  } catch (e) {
    return [e, undefined];
  }
}

export interface Ok {
  data: unknown;
}

// `failKey`: the catalogue key of what failed ("rpcError.unknownError" when
// nothing more fitting exists).
export async function rpcOr(op: string, args: unknown[], failKey = "rpcError.unknownError"): Promise<Ok | undefined> {
  const [error, data] = await rpc(op, args);
  if (error === undefined) return { data };
  console.error(`${op} failed:`, error);
  showToast({ kind: "error", text: msg(failKey), details: `${op}: ${errorText(error)}` });
  return undefined;
}
