// What the album, music and presentation screens share: their lists by
// membership (or by a workspace parent), the documents' item lists edited
// whole, file references as the documents hold them, and files taken from
// the picker, a drop on the window or the page's file input.
import type { FileRecord } from "../bridge/commands";
import { Hash, hexOf } from "../bridge/hash";
import { uidBytes } from "../app/identity";
import { addDocument, contentOf, deleteDocument, saveDocument, type WriteResult } from "../forms/documents";
import { rpc } from "../app/rpc";
import { list, num, text, type Row } from "../discussions/data";
import { useFilePick } from "../ui/file_pick";
import { errorText, msg, showToast } from "../ui/toast";

export type { Row };
export { num, text };

export type CollectionType = "album" | "playlist" | "presentation";

// The items field of each type.
export const ITEMS: Record<CollectionType, string> = { album: "photos", playlist: "tracks", presentation: "slides" };

export function rowsOf(d: Row | undefined, field: string): Row[] {
  const v = d?.[field];
  return Array.isArray(v) ? (v as Row[]) : [];
}

// The collections the identity is a member of, newest first; or the
// children of one parent (a workspace) when given.
export function listCollections(type: CollectionType, uid: string, parent?: string): Promise<Row[]> {
  const args: unknown[] = [uidBytes(uid)];
  if (parent) args.push({ parent: Hash.fromHex(parent) });
  return list(`${type}.list`, args);
}

// A stored file as a document refers to it.
export function fileRef(f: FileRecord): Row {
  return { hash: Hash.fromHex(f.hash), name: f.name, type: f.type };
}

export function fileHash(ref: unknown): string | undefined {
  return ref && typeof ref === "object" ? hexOf((ref as Row).hash) : undefined;
}

export function newCollection(uid: string, type: CollectionType, base: Row, name: string): Promise<WriteResult> {
  return addDocument(uid, type, { ...base, name, members: [{ userId: uidBytes(uid), role: "admin" }], [ITEMS[type]]: [] });
}

// The collection as stored now, else as the screen has it. A whole save
// starts from this, read just before: a change made meanwhile (to another
// field, on another device, or by a save of this screen whose new version
// the screen has not loaded yet) is not undone by a screen that had not
// seen it.
export async function currentRow(uid: string, type: CollectionType, doc: Row): Promise<Row> {
  const hash = hexOf(doc.hash)!;
  const [error, rows] = await rpc(`${type}.list`, [uidBytes(uid)]);
  const current = error === undefined && Array.isArray(rows) ? (rows as Row[]).find((r) => hexOf(r.hash) === hash) : undefined;
  return current ?? doc;
}

// The document with its items replaced, saved whole from its current content.
export async function saveItems(uid: string, doc: Row, field: string, items: Row[]): Promise<WriteResult> {
  const type = (Object.keys(ITEMS) as CollectionType[]).find((k) => ITEMS[k] === field)!;
  const current = await currentRow(uid, type, doc);
  return saveDocument(uid, hexOf(doc.hash)!, { ...storedContent(current), [field]: items });
}

// A list row's content as stored: without its hash and the workspace's name
// the list adds.
export function storedContent(row: Row): Row {
  const { workspaceName: _name, ...content } = contentOf(row);
  return content;
}

export function removeCollection(uid: string, doc: Row): Promise<WriteResult> {
  return deleteDocument(uid, hexOf(doc.hash)!);
}

// The item at `from` moved by `by` places (kept inside the list).
export function moved<T>(items: T[], from: number, by: number): T[] {
  const to = Math.max(0, Math.min(items.length - 1, from + by));
  if (to === from) return items;
  const out = [...items];
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

export function failed(key: string, error: unknown): void {
  showToast({ kind: "error", text: msg(key), details: errorText(error) });
}

// Files for a screen: the picker on the desktop (with `filters`), the page's
// file input elsewhere, and files dropped on the window while the screen is
// shown. `uploading` names the files on their way into the store; `take`
// gets each batch of records.
export function useFileAdder(take: (records: FileRecord[]) => void, filters?: string[]) {
  const { uploading, pick, onInput, input } = useFilePick({
    take,
    filters,
    multiple: true,
    drops: true,
    failed: (name) => showToast({ kind: "error", text: msg("music.error.upload", { name }) }),
  });
  return { uploading, pick, onInput, input };
}

// Seconds as m:ss (or h:mm:ss).
export function clock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const s = Math.floor(seconds % 60);
  const m = Math.floor(seconds / 60) % 60;
  const h = Math.floor(seconds / 3600);
  const two = (n: number) => String(n).padStart(2, "0");
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}
