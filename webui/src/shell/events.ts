// What the frame does with events from outside the screens: files dropped
// on the window are ingested and announced, the backend's core errors
// become toasts, and the backend hears which discussion is visible. A
// sync that stops ("sync.error") makes no toast of its own: the stopped
// list's one banner says it (Banners.tsx), however many trees stop.
import { filesIngest, type FileAnnouncer, type FileRecord } from "../bridge/commands";
import { Hash } from "../bridge/hash";
import type { AppState } from "../bridge/store";
import { rpc } from "../app/rpc";
import { errorText, msg, showToast } from "../ui/toast";

// Started (the name) and finished (the record), as toasts; screens that
// take files listen for "ostrel-files" with the records.
export const announcer: FileAnnouncer = {
  started(name) {
    showToast({ kind: "info", title: msg("schemaForm.submit.uploading"), text: name });
  },
  finished(record) {
    showToast({ kind: "success", title: msg("common.done"), text: record.name });
  },
};

export async function ingestDrop(paths: string[], events: EventTarget = window): Promise<FileRecord[]> {
  const records: FileRecord[] = [];
  for (const path of paths) {
    try {
      records.push(await filesIngest(announcer, path));
    } catch (e) {
      console.error("files_ingest failed:", e);
      showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `files_ingest: ${errorText(e)}` });
    }
  }
  if (records.length) events.dispatchEvent(new CustomEvent("ostrel-files", { detail: records }));
  return records;
}

export function installFrameEvents(target: EventTarget = window): () => void {
  const onDrop = (e: Event) => {
    const paths = (e as CustomEvent<{ paths?: unknown }>).detail?.paths;
    if (Array.isArray(paths)) void ingestDrop(paths.filter((p): p is string => typeof p === "string"), target);
  };
  const onCoreError = (e: Event) => {
    showToast({ kind: "error", text: msg("connectionBanner.lost"), details: errorText((e as CustomEvent).detail) });
  };
  target.addEventListener("ostrel-drop", onDrop);
  target.addEventListener("core.error", onCoreError);
  return () => {
    target.removeEventListener("ostrel-drop", onDrop);
    target.removeEventListener("core.error", onCoreError);
  };
}

// The discussion on screen, or none, each time it changes.
let lastViewing: string | null | undefined;
export function reportViewing(s: AppState): void {
  const key = s.ready && s.view === "discussion" && s.openDiscussion ? s.openDiscussion : null;
  if (!s.ready || key === lastViewing) return;
  lastViewing = key;
  void rpc("notify.viewing", key ? [Hash.fromHex(key)] : []);
}
