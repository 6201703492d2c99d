// The program's commands that the screens call, besides the RPC bridge.
import { Hash, hexOf } from "./hash";
import { invoke } from "./native";

// A stored file's record as the ingest and pick commands answer it.
export interface FileRecord {
  hash: string;
  name: string;
  type: string;
  size: number;
}

// Upload announcements: each file as started (its name), then finished.
export interface FileAnnouncer {
  started(name: string): void;
  finished(record: FileRecord): void;
}

export const MUSIC_FILTERS = ["mp3", "m4a", "aac", "wav", "flac", "ogg"];

// `title` names what the dialog is for ("Choose a picture"); without one
// the program's own title for picking files.
export async function filesPick(announce: FileAnnouncer, multiple = true, filters?: string[], title?: string): Promise<FileRecord[]> {
  const args: Record<string, unknown> = { multiple };
  if (filters) args.filters = filters;
  if (title) args.title = title;
  const records = (await invoke("files_pick", args)) as FileRecord[];
  for (const r of records) announce.started(r.name);
  for (const r of records) announce.finished(r);
  return records;
}

// One path of a drop event.
export async function filesIngest(announce: FileAnnouncer, path: string): Promise<FileRecord> {
  const name = path.split("/").pop() ?? path;
  announce.started(name);
  const record = (await invoke("files_ingest", { path })) as FileRecord;
  announce.finished(record);
  return record;
}

// Bytes the page holds (a page file input). The name travels
// percent-encoded, so a non-ASCII name survives the header; the shell
// decodes it. On failure an error is logged and the upload yields nothing.
export async function filesIngestBytes(bytes: Uint8Array, name: string, type: string): Promise<FileRecord | undefined> {
  try {
    return (await invoke("files_ingest_bytes", bytes, {
      "x-file-name": encodeURIComponent(name),
      "x-file-type": type,
    })) as FileRecord;
  } catch (e) {
    console.error("files_ingest_bytes failed:", e);
    return undefined;
  }
}

export type Toast = (key: string, values: Record<string, unknown>) => void;

// The image viewer's save button.
export async function filesExport(hash: Hash | string, name: string, toast: Toast): Promise<boolean> {
  try {
    const destination = await invoke("files_export", { hash: hexOf(hash), name });
    // The saved text names where the file went.
    if (destination) toast("fileExport.saved", { name, path: String(destination) });
    return Boolean(destination);
  } catch (e) {
    console.error("files_export failed:", e);
    toast("fileExport.failed", { error: String(e) });
    return false;
  }
}

// "Ostrel-" + the local date (year-month-day, two-digit month and day) + ".qbk".
export function backupFileName(date: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `Ostrel-${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}.qbk`;
}

export type Rpc = (op: string, args: unknown[]) => Promise<[unknown, unknown]>;

// Backup to a file: the save dialog, then "backup.export" [path]; null ends
// the flow.
export async function backupToFile(rpc: Rpc, date?: Date): Promise<[unknown, unknown] | null> {
  const path = (await invoke("backup_pick_save", { name: backupFileName(date) })) as string | null;
  if (path === null || path === undefined) return null;
  return rpc("backup.export", [path]);
}

// Restore from a file: the open dialog, the recovery words, then
// "backup.restore" [path, words]; null ends the flow.
export async function restoreFromFile(rpc: Rpc, askWords: () => Promise<string | null>): Promise<[unknown, unknown] | null> {
  const path = (await invoke("backup_pick_open")) as string | null;
  if (path === null || path === undefined) return null;
  const words = await askWords();
  if (words === null) return null;
  return rpc("backup.restore", [path, words]);
}
