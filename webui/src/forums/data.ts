// What the forum screens read and write: the followed forums, pages of
// posts, comments threaded by the comment they answer, statement summaries,
// and the length rules the backend applies, counted the way it counts.
import { Hash, hexOf } from "../bridge/hash";
import { rpc } from "../app/rpc";
import { uidBytes } from "../app/identity";
import { num, text, type Row } from "../discussions/data";
import { chars, trimSpace } from "../app/text";
import { errorText, msg, showToast } from "../ui/toast";

export type { Row };

// Limits in characters (Unicode scalar values, as the backend counts them).
export const LIMITS = {
  forumTitle: 120,
  forumDescription: 1000,
  postTitle: 300,
  postBody: 40000,
  comment: 10000,
  note: 1000,
} as const;

// The statement vocabulary, in the backend's order.
export const LABELS = ["worth_reading", "off_topic", "spam", "abusive", "sensitive", "misleading"] as const;
export const FALLACIES = ["red_herring", "straw_man", "ad_hominem", "whataboutism", "false_dilemma", "slippery_slope", "appeal_to_authority", "circular_reasoning", "moving_goalposts", "cherry_picking"] as const;

// What a field holds against its limit: characters left (negative when over).
export function remaining(value: string, limit: number, trimmed = false): number {
  return limit - chars(trimmed ? trimSpace(value) : value);
}

export interface PostCheck {
  title?: "empty" | "long";
  body?: "long";
}

// A post's title and body by the backend's rules: the trimmed title 1 to
// 300 characters, the body (untrimmed) at most 40000.
export function checkPost(title: string, body: string): PostCheck {
  const out: PostCheck = {};
  const n = chars(trimSpace(title));
  if (n === 0) out.title = "empty";
  else if (n > LIMITS.postTitle) out.title = "long";
  if (chars(body) > LIMITS.postBody) out.body = "long";
  return out;
}

// A comment: non-empty once trimmed, at most 10000 characters untrimmed.
export function commentOk(body: string): boolean {
  return trimSpace(body) !== "" && chars(body) <= LIMITS.comment;
}

export interface Forum {
  key: string;
  title: string;
  description: string;
  license: string;
  followedAt: number;
  posts: number;
  lastActivity: number;
}

export function forumOf(r: Row): Forum | undefined {
  const key = hexOf(r.key);
  const license = hexOf(r.license);
  if (!key || !license) return undefined;
  return { key, license, title: text(r.title), description: text(r.description), followedAt: num(r.followedAt), posts: num(r.posts), lastActivity: num(r.lastActivity) };
}

// A query's answer, or undefined with an error toast (`failKey` says what
// failed; the backend's message goes to the details).
export async function call(op: string, args: Record<string, unknown>, failKey: string): Promise<unknown | undefined> {
  const [error, data] = await rpc(op, [args]);
  if (error === undefined) return data ?? null;
  console.error(`${op} failed:`, error);
  showToast({ kind: "error", text: msg(failKey), details: `${op}: ${errorText(error)}` });
  return undefined;
}

export async function forums(uid: string): Promise<Forum[] | undefined> {
  const data = await call("forum.list", { uid: uidBytes(uid) }, "rpcError.loadForums");
  if (data === undefined) return undefined;
  return (Array.isArray(data) ? (data as Row[]) : []).flatMap((r) => forumOf(r) ?? []);
}

export const POSTS_PAGE = 50;

// One page of posts, newest first: those created before `before`. The
// backend ends a page only after the last post of its last creation time,
// so the next page (before that time) skips none.
export async function postPage(uid: string, forum: string, before?: number, limit = POSTS_PAGE): Promise<Row[] | undefined> {
  const args: Record<string, unknown> = { uid: uidBytes(uid), key: Hash.fromHex(forum), limit };
  if (before !== undefined) args.before = before;
  const data = await call("forum.posts", args, "rpcError.loadForumPosts");
  return data === undefined ? undefined : Array.isArray(data) ? (data as Row[]) : [];
}

// Posts seen on this page by hash, for the dialogs about one of them.
const seenPosts = new Map<string, Row>();
export function rememberPosts(rows: Row[]): void {
  for (const r of rows) {
    const h = hexOf(r.hash);
    if (h) seenPosts.set(h, r);
  }
}
export function postSeen(hash: string | undefined): Row | undefined {
  return hash ? seenPosts.get(hash) : undefined;
}

// The posts shown so far and a further page: each post once, in page order.
// A page may repeat posts of the time it starts at; they are not shown twice.
export function appendPage(shown: Row[], page: Row[]): Row[] {
  const seen = new Set(shown.map((p) => hexOf(p.hash)));
  const out = [...shown];
  for (const p of page) {
    const h = hexOf(p.hash);
    if (!h || seen.has(h)) continue;
    seen.add(h);
    out.push(p);
  }
  return out;
}

// Where the next page starts: the oldest creation time shown.
export function nextBefore(shown: Row[]): number | undefined {
  if (!shown.length) return undefined;
  return Math.min(...shown.map((p) => num(p.createdAt)));
}

export async function comments(uid: string, post: string): Promise<Row[] | undefined> {
  const data = await call("forum.comments", { uid: uidBytes(uid), post: Hash.fromHex(post) }, "rpcError.loadForumComments");
  return data === undefined ? undefined : Array.isArray(data) ? (data as Row[]) : [];
}

export interface Thread {
  row: Row;
  replies: Thread[];
}

// Comments (oldest first) as a tree by `replyTo`; a comment whose parent is
// not listed stands at the top, so none is lost.
export function threadOf(rows: Row[]): Thread[] {
  const nodes = new Map<string, Thread>();
  for (const row of rows) {
    const h = hexOf(row.hash);
    if (h) nodes.set(h, { row, replies: [] });
  }
  const top: Thread[] = [];
  for (const row of rows) {
    const node = nodes.get(hexOf(row.hash) ?? "");
    if (!node) continue;
    const parent = nodes.get(hexOf(row.replyTo) ?? "");
    if (parent && parent !== node) parent.replies.push(node);
    else top.push(node);
  }
  return top;
}

// Withdrawn items leave the view unless asked for; a withdrawn comment with
// replies that stay stays as a placeholder so its replies keep their place.
export function visibleThreads(threads: Thread[], showWithdrawn: boolean): Thread[] {
  if (showWithdrawn) return threads;
  const out: Thread[] = [];
  for (const th of threads) {
    const replies = visibleThreads(th.replies, false);
    if (th.row.withdrawn === true && replies.length === 0) continue;
    out.push({ row: th.row, replies });
  }
  return out;
}

export interface LabelSummary {
  label: string;
  count: number;
  mine: boolean;
  byContacts: number;
}

export interface Summary {
  subject: string;
  scoreUp: number;
  scoreDown: number;
  myScore: number;
  labels: LabelSummary[];
  fallacies: { fallacy: string; count: number }[];
  mine: Row[];
}

export function summaryOf(r: Row): Summary {
  const labels = Array.isArray(r.labels) ? (r.labels as Row[]) : [];
  const fallacies = Array.isArray(r.fallacies) ? (r.fallacies as Row[]) : [];
  return {
    subject: hexOf(r.subject) ?? "",
    scoreUp: num(r.scoreUp),
    scoreDown: num(r.scoreDown),
    myScore: num(r.myScore),
    labels: labels.map((l) => ({ label: text(l.label), count: num(l.count), mine: l.mine === true, byContacts: Array.isArray(l.byContacts) ? l.byContacts.length : 0 })),
    fallacies: fallacies.map((f) => ({ fallacy: text(f.fallacy), count: Array.isArray(f.by) ? f.by.length : 0 })),
    mine: Array.isArray(r.mine) ? (r.mine as Row[]) : [],
  };
}

// Summaries of the subjects by hash; an empty map on failure (toasted).
export async function statements(uid: string, forum: string, subjects: string[]): Promise<Map<string, Summary>> {
  const out = new Map<string, Summary>();
  if (!subjects.length) return out;
  const data = await call("forum.statements", { uid: uidBytes(uid), key: Hash.fromHex(forum), subjects: subjects.map((s) => Hash.fromHex(s)) }, "rpcError.loadStatements");
  for (const r of Array.isArray(data) ? (data as Row[]) : []) {
    const s = summaryOf(r);
    out.set(s.subject, s);
  }
  return out;
}

export type SubjectType = "forumPost" | "forumComment" | "identity";

export interface Reaction {
  kind: "score" | "mark" | "decision" | "annotation";
  score?: 1 | -1;
  label?: string;
  fallacy?: string;
  note?: string;
}

// One statement: a repeated one withdraws the earlier (the reply says).
export async function react(uid: string, forum: string, subjectType: SubjectType, subject: string, r: Reaction): Promise<{ withdrawn: boolean } | undefined> {
  const args: Record<string, unknown> = { uid: uidBytes(uid), key: Hash.fromHex(forum), kind: r.kind, subjectType, subject: Hash.fromHex(subject) };
  if (r.score !== undefined) args.score = r.score;
  if (r.label) args.label = r.label;
  if (r.fallacy) args.fallacy = r.fallacy;
  if (r.note && trimSpace(r.note)) args.note = r.note;
  const data = (await call("forum.react", args, "rpcError.forumReact")) as Row | undefined;
  return data === undefined ? undefined : { withdrawn: data?.withdrawn === true };
}

export async function withdraw(uid: string, hash: string): Promise<boolean> {
  return (await call("forum.withdraw", { uid: uidBytes(uid), hash: Hash.fromHex(hash) }, "rpcError.withdrawForumItem")) !== undefined;
}

// A short form of a key for people to compare (never the whole 64 digits).
export function shortKey(hex: string): string {
  return `${hex.slice(0, 8)}…${hex.slice(-4)}`;
}
