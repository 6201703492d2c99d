// What the discussion screens read and write: rows of the queries, comment
// pages, read cursors and the documents they add.
import { store } from "../bridge/boot";
import { Hash, hexOf } from "../bridge/hash";
import { rpc } from "../app/rpc";
import { errorText, msg, showToast } from "../ui/toast";

export type Row = Record<string, unknown>;

export const text = (v: unknown) => (typeof v === "string" ? v : "");
export const num = (v: unknown) => (typeof v === "number" ? v : typeof v === "bigint" ? Number(v) : 0);
export const hx = (hex: string) => Hash.fromHex(hex);

// The comments shown per page; earlier pages are asked for on demand.
export const PAGE = 30;

// A query's array, or [] with a toast on failure.
export async function list(op: string, args: unknown[]): Promise<Row[]> {
  const [error, data] = await rpc(op, args);
  if (error !== undefined) {
    console.error(`${op} failed:`, error);
    showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `${op}: ${errorText(error)}` });
    return [];
  }
  return Array.isArray(data) ? (data as Row[]) : [];
}

// One page of a discussion's top-level comments, newest first, older than
// `before` when given; returned oldest first for reading.
export async function commentPage(discussion: string, before?: number, limit = PAGE): Promise<Row[]> {
  const opts: Row = { parent: hx(discussion), limit };
  if (before !== undefined) opts.before = before;
  return (await list("comment.tree", [null, opts])).reverse();
}

// The comments shown (oldest first) with a fresh newest page: earlier pages
// stay, and so do those shown from the page's oldest millisecond that its
// limit cut off, or they would be skipped for good.
export function withNewest(shown: Row[], page: Row[]): Row[] {
  const oldest = num(page[0]?.createdAt);
  const inPage = new Set(page.map((c) => hexOf(c.hash)));
  return [...shown.filter((c) => num(c.createdAt) <= oldest && !inPage.has(hexOf(c.hash))), ...page];
}

// The replies to one comment, oldest first.
export function replies(comment: string): Promise<Row[]> {
  return list("comment.tree", [hx(comment), { sortOrder: "asc", limit: 100 }]);
}

export interface Member {
  uid: string;
  role: string;
}

export function membersOf(d: Row | undefined): Member[] {
  const out: Member[] = [];
  for (const m of Array.isArray(d?.members) ? (d!.members as Row[]) : []) {
    const uid = hexOf(m?.userId);
    if (uid) out.push({ uid, role: text(m.role) || "member" });
  }
  return out;
}

// The discussion's members as the document holds them.
export function membersValue(members: Member[]): Row[] {
  return members.map((m) => ({ userId: hx(m.uid), role: m.role }));
}

// The type of a document by its hash (hex), asked for once (a hash's
// type never changes); undefined while this device does not hold it,
// asked again next time.
const types = new Map<string, Promise<string | undefined>>();
export function typeOf(hash: string): Promise<string | undefined> {
  let p = types.get(hash);
  if (!p) {
    p = rpc("document.get", [hx(hash)]).then(([e, d]) => {
      const type = e === undefined && d && typeof d === "object" ? text((d as Row)._type) : "";
      if (!type) types.delete(hash);
      return type || undefined;
    });
    types.set(hash, p);
  }
  return p;
}

// The discussions that are conversations of their own: those holding the
// comments of another document (a video post, a channel) are shown with
// that document, not in the list. A workspace's discussions stay.
export async function ownDiscussions(rows: Row[]): Promise<Row[]> {
  const kinds = await Promise.all(
    rows.map((d) => {
      const parent = hexOf(d.parent);
      return parent && d.workspaceName === undefined ? typeOf(parent) : Promise.resolve(undefined);
    }),
  );
  return rows.filter((_, i) => kinds[i] === undefined || kinds[i] === "workspace");
}

// Unread: activity newer than this identity's read cursor.
export function unreadOf(discussions: Row[], cursors: Row[]): Set<string> {
  const read = new Map<string, number>();
  for (const c of cursors) {
    const h = hexOf(c.discussionHash);
    if (h) read.set(h, Math.max(read.get(h) ?? 0, num(c.lastReadTime)));
  }
  const out = new Set<string>();
  for (const d of discussions) {
    const h = hexOf(d.hash);
    if (h && num(d.latestMessageTime) > (read.get(h) ?? 0)) out.add(h);
  }
  return out;
}

// Names of people by uid (hex), from their profiles: each asked for once,
// then all read again (one profile.list) whenever documents change while
// someone shows a name, so an edited profile shows everywhere. Those who
// show a name hear of its change alone.
const names = new Map<string, string>();
const asked = new Set<string>();
const nameListeners = new Map<string, Set<(name: string) => void>>();
let readAt = 0;

function setName(uid: string, name: string): void {
  if (names.get(uid) === name) return;
  names.set(uid, name);
  for (const l of nameListeners.get(uid) ?? []) l(name);
}

function askName(uid: string): void {
  if (asked.has(uid)) return;
  asked.add(uid);
  void rpc("profile.get", [hx(uid)]).then(([e, d]) => {
    if (e === undefined) setName(uid, d && typeof d === "object" ? text((d as Row).alias) : "");
    else asked.delete(uid);
  });
}

async function readNamesAgain(): Promise<void> {
  const [e, d] = await rpc("profile.list", []);
  if (e !== undefined || !Array.isArray(d)) return;
  const found = new Map<string, string>();
  for (const p of d as Row[]) {
    const uid = hexOf(p.uid);
    if (uid && !found.has(uid)) found.set(uid, text(p.alias));
  }
  for (const uid of asked) setName(uid, found.get(uid) ?? "");
}

// The profile name known now ("" when none or not yet known).
export function knownName(uid: string): string {
  return names.get(uid) ?? "";
}

// Calls `listener` with the person's profile name whenever it is learnt or
// changes; asks for it when nobody has yet.
export function watchName(uid: string, listener: (name: string) => void): () => void {
  let set = nameListeners.get(uid);
  if (!set) nameListeners.set(uid, (set = new Set()));
  set.add(listener);
  askName(uid);
  return () => {
    set!.delete(listener);
    if (set!.size === 0) nameListeners.delete(uid);
  };
}

store.subscribe((s) => {
  if (s.documentsChangedAt === readAt) return;
  readAt = s.documentsChangedAt;
  if (nameListeners.size > 0) void readNamesAgain();
});

export function shortId(uid: string): string {
  return uid.slice(0, 8);
}
