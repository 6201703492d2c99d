// Downloads as the screens show them: the entry that transfer.list and the
// download signals keep per file hash, read as one state with its label;
// and the three actions on a download, each followed by a fresh list.
import { connection, store } from "../bridge/boot";
import { Hash } from "../bridge/hash";
import { rpc } from "../app/rpc";
import { t } from "../i18n";
import { errorText, msg, showToast } from "../ui/toast";

export type DownloadKind = "none" | "queued" | "active" | "completed" | "nopeer" | "failed" | "cancelled";

export interface DownloadState {
  kind: DownloadKind;
  // 0..1 while active, when the size is known.
  fraction?: number;
  received: number;
  total?: number;
  retries: number;
  error?: string;
  label: string;
}

const n = (v: unknown): number | undefined => (typeof v === "number" ? v : typeof v === "bigint" ? Number(v) : undefined);

export function downloadState(entry: Record<string, unknown> | undefined): DownloadState {
  const status = typeof entry?.status === "string" ? entry.status : undefined;
  const error = typeof entry?.errorReason === "string" && entry.errorReason ? entry.errorReason : undefined;
  const total = n(entry?.totalBytes) ?? n(entry?.size);
  const received = n(entry?.bytesTransferred) ?? 0;
  const progress = n(entry?.progress);
  const retries = n(entry?.retryCount) ?? 0;
  const kind: DownloadKind = !entry || !status
    ? "none"
    : status === "failed" && error === "cancelled"
      ? "cancelled"
      : (["queued", "active", "completed", "nopeer", "failed"] as const).find((k) => k === status) ?? "queued";
  const fraction = kind === "active" ? (progress !== undefined ? progress : total ? received / total : undefined) : kind === "completed" ? 1 : undefined;
  const label =
    kind === "active"
      ? fraction !== undefined
        ? t("media.downloading", { percent: Math.round(fraction * 100) })
        : t("file.attachment.downloading")
      : kind === "queued"
        ? t("download.status.queued")
        : kind === "completed"
          ? t("download.status.complete")
          : kind === "nopeer"
            ? t("media.transfer.waitingForPeer")
            : kind === "failed"
              ? t("download.status.failed")
              : t("media.clickToDownload");
  return { kind, fraction, received, total, retries, error, label };
}

const hashArg = (hex: string) => Hash.fromHex(hex);

// Downloads cancelled here: the list keeps them as failed (without the
// reason), the panel leaves them out until they are asked for again.
const cancelled = new Set<string>();

export function isCancelled(hex: string, entry: Record<string, unknown> | undefined): boolean {
  const kind = downloadState(entry).kind;
  return kind === "cancelled" || (cancelled.has(hex) && kind === "failed");
}

// Asks for the file; its images load anew when it arrives.
export async function fetchFile(hex: string): Promise<void> {
  cancelled.delete(hex);
  const [e] = connection ? await connection.requestDownload(hashArg(hex)) : await rpc("transfer.add", [hashArg(hex)]);
  if (e !== undefined) showToast({ kind: "error", text: msg("download.status.failed"), details: `transfer.add: ${errorText(e)}` });
  await connection?.refreshTransfers();
}

export async function retryFile(hex: string): Promise<void> {
  cancelled.delete(hex);
  store.update((s) => void (s.requestedDownloads = new Set(s.requestedDownloads).add(hex)));
  const [e] = await rpc("transfer.retry", [hashArg(hex)]);
  if (e !== undefined) {
    console.error("Failed to retry transfer:", e);
    showToast({ kind: "error", text: msg("download.status.failed"), details: `transfer.retry: ${errorText(e)}` });
  }
  await connection?.refreshTransfers();
}

export async function cancelFile(hex: string): Promise<void> {
  const [e] = await rpc("transfer.cancel", [hashArg(hex)]);
  if (e !== undefined) {
    console.error("Failed to cancel transfer:", e);
    showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `transfer.cancel: ${errorText(e)}` });
  } else {
    cancelled.add(hex);
  }
  await connection?.refreshTransfers();
}
