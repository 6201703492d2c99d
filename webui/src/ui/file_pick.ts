// Files into the store for a screen: the program's file dialog on the
// desktop, the page's own file input elsewhere (its bytes sent in), and,
// when asked, files dropped on the window while the screen is shown.
// `uploading` names the files on their way in ("…" while the dialog's
// choice is stored, as the dialog gives no names before); `take` gets each
// batch of stored records. A component renders the file input with
// `ref={input}` and `onChange={onInput}`.
import { useEffect, useRef, useState } from "preact/hooks";
import { filesIngestBytes, filesPick, type FileRecord } from "../bridge/commands";
import { errorText, msg, showToast } from "./toast";

const quiet = { started() {}, finished() {} };

// In the program (not a page in some browser): the dialog is there.
export function inProgram(): boolean {
  return document.documentElement.dataset.desktop === "true" && !!(globalThis as { __OSTREL__?: unknown }).__OSTREL__;
}

export interface FilePickOptions {
  take: (records: FileRecord[]) => void;
  multiple?: boolean;
  // Extensions the dialog offers (the page input has its own `accept`).
  filters?: string[];
  // The dialog's title, when the screen can say better than "Choose files"
  // what is chosen.
  title?: string;
  // Also take files dropped on the window.
  drops?: boolean;
  // A file of the page input that could not be stored; by default a toast
  // naming the command and the file.
  failed?: (name: string) => void;
  onBusy?: (busy: boolean) => void;
}

function failedToast(name: string): void {
  showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `files_ingest_bytes: ${name}` });
}

export function useFilePick(options: FilePickOptions) {
  const [uploading, setUploadingState] = useState<string[]>([]);
  const input = useRef<HTMLInputElement>(null);
  // The latest options: a pick outlives the render that started it.
  const latest = useRef(options);
  latest.current = options;

  const now = useRef<string[]>([]);
  const setUploading = (next: string[] | ((u: string[]) => string[])) => {
    const before = now.current;
    const after = typeof next === "function" ? next(before) : next;
    now.current = after;
    setUploadingState(after);
    if ((before.length > 0) !== (after.length > 0)) latest.current.onBusy?.(after.length > 0);
  };

  useEffect(() => {
    if (!options.drops) return;
    const onFiles = (e: Event) => {
      const records = (e as CustomEvent<FileRecord[]>).detail ?? [];
      if (records.length) latest.current.take(records);
    };
    window.addEventListener("ostrel-files", onFiles);
    return () => window.removeEventListener("ostrel-files", onFiles);
  }, [options.drops]);

  const pick = async () => {
    if (!inProgram()) return input.current?.click();
    setUploading(["…"]);
    try {
      const records = await filesPick(quiet, latest.current.multiple ?? false, latest.current.filters, latest.current.title);
      if (records.length) latest.current.take(records);
    } catch (e) {
      console.error("files_pick failed:", e);
      showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `files_pick: ${errorText(e)}` });
    } finally {
      setUploading([]);
    }
  };

  const onInput = async (e: Event) => {
    const el = e.target as HTMLInputElement;
    const all = [...(el.files ?? [])];
    const chosen = latest.current.multiple ? all : all.slice(0, 1);
    el.value = "";
    if (!chosen.length) return;
    setUploading(chosen.map((f) => f.name));
    const records: FileRecord[] = [];
    for (const file of chosen) {
      const record = await filesIngestBytes(new Uint8Array(await file.arrayBuffer()), file.name, file.type);
      if (record) records.push(record);
      else (latest.current.failed ?? failedToast)(file.name);
      setUploading((u) => u.filter((n) => n !== file.name));
    }
    if (records.length) latest.current.take(records);
  };

  return { uploading, busy: uploading.length > 0, pick, onInput, input };
}
