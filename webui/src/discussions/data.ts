// What the discussion screens read and write: rows of the queries, comment
// pages, read cursors and the documents they add.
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

// Names of people by uid (hex), from their profiles, asked for once.
const names = new Map<string, Promise<string>>();
export function nameOf(uid: string): Promise<string> {
  let p = names.get(uid);
  if (!p) {
    p = rpc("profile.get", [hx(uid)]).then(([e, d]) => (e === undefined && d && typeof d === "object" ? text((d as Row).alias) : ""));
    names.set(uid, p);
  }
  return p;
}

export function shortId(uid: string): string {
  return uid.slice(0, 8);
}
