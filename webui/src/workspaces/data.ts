// What the workspace screens read and decide: the caller's roles in a
// workspace, whether a write rule lets the caller act, the rules editor's
// two switches over the schema's rules, and the always-on list.
import { Hash, hexOf } from "../bridge/hash";
import { text, type Row } from "../discussions/data";

export interface WsMember {
  uid: string;
  role: string;
}

export function wsMembers(ws: Row | undefined): WsMember[] {
  const out: WsMember[] = [];
  for (const m of Array.isArray(ws?.members) ? (ws!.members as Row[]) : []) {
    const uid = hexOf(m?.userId);
    if (uid) out.push({ uid, role: text(m.role) || "member" });
  }
  return out;
}

// Who may act: the caller, the workspace's own `uid` and, for children, the
// parent's.
export interface Actor {
  me: string;
  uid?: string;
  parentUid?: string;
  roles: Set<string>;
  // The write map the rules are read from, where the caller keeps it.
  rules?: Row;
}

export function actorIn(ws: Row | undefined, me: string): Actor {
  return { me, uid: hexOf(ws?.uid), parentUid: hexOf(ws?.parentUid), roles: new Set(wsMembers(ws).filter((m) => m.uid === me).map((m) => m.role)) };
}

// A permission as the write map holds it: "uid", "^uid", {"role": r}, a
// list (any entry), or a declaration with its "allow". Roles match exactly,
// as the store matches them; anything else allows nobody.
export function allows(rule: unknown, a: Actor): boolean {
  if (typeof rule === "string") return rule === "uid" ? a.uid === a.me : rule === "^uid" ? !!a.parentUid && a.parentUid === a.me : false;
  if (Array.isArray(rule)) return rule.some((r) => allows(r, a));
  if (rule && typeof rule === "object") {
    const r = rule as Row;
    if (typeof r.role === "string") return a.roles.has(r.role);
    if ("allow" in r) return allows(r.allow, a);
  }
  return false;
}

// The rule of a field (its own, else "*").
export function fieldRule(rules: Row | undefined, field: string): unknown {
  return rules?.[field] ?? rules?.["*"];
}

export function childRule(rules: Row | undefined, type: string, action: string): unknown {
  const child = (rules?.$child as Row | undefined)?.[type] as Row | undefined;
  return child?.[action];
}

// The owner: the member holding the role "owner", else the creator.
export function ownerOf(ws: Row | undefined): string | undefined {
  return wsMembers(ws).find((m) => m.role === "owner")?.uid ?? hexOf(ws?.uid);
}

// Ownership to `to`: that member becomes the owner and whoever held the
// role before keeps an admin's.
export function transferred(members: WsMember[], to: string): WsMember[] {
  return members.map((m) => (m.uid === to ? { ...m, role: "owner" } : m.role === "owner" ? { ...m, role: "admin" } : m));
}

// The members list as the document holds it, each entry's other keys
// (a profile hash) kept.
export function membersWithRoles(ws: Row, next: WsMember[]): Row[] {
  const old = new Map<string, Row>();
  for (const m of Array.isArray(ws.members) ? (ws.members as Row[]) : []) {
    const uid = hexOf(m?.userId);
    if (uid && !old.has(uid)) old.set(uid, m);
  }
  return next.map((m) => ({ ...(old.get(m.uid) ?? {}), userId: Hash.fromHex(m.uid), role: m.role }));
}

// The rules editor's switches: each takes one grant away from the schema's
// rule or gives it back; nothing the schema does not grant can be added.
export interface RuleSwitches {
  adminsEditDetails: boolean;
  membersManageDiscussions: boolean;
}

const ADMIN = { role: "admin" };
const MEMBER = { role: "member" };

const list = (rule: unknown): unknown[] => (rule === undefined ? [] : Array.isArray(rule) ? rule : [rule]);
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const has = (rule: unknown, grant: unknown) => list(rule).some((r) => same(r, grant));
const without = (rule: unknown, grant: unknown) => list(rule).filter((r) => !same(r, grant));

export function switchesOf(rules: Row | undefined): RuleSwitches {
  return {
    adminsEditDetails: has(rules?.["*"], ADMIN),
    membersManageDiscussions: has(childRule(rules, "discussion", "$create"), MEMBER),
  };
}

// What each switch can be: true only where the schema grants it.
export function switchable(schema: Row | undefined): RuleSwitches {
  return switchesOf(schema);
}

// The document's rules with the switches applied, granted back in the
// schema's own form and order.
export function rulesWith(current: Row, schema: Row, s: RuleSwitches): Row {
  const grant = (cur: unknown, full: unknown, g: unknown, on: boolean): unknown[] => {
    if (!on) return without(cur, g);
    if (has(cur, g)) return list(cur);
    // Back in the schema's order, among what the document still has.
    return list(full).filter((r) => has(cur, r) || same(r, g));
  };
  const out: Row = { ...current, "*": grant(current["*"], schema["*"], ADMIN, s.adminsEditDetails && has(schema["*"], ADMIN)) };
  const child = { ...((current.$child as Row | undefined) ?? {}) };
  const disc = { ...((child.discussion as Row | undefined) ?? {}) };
  disc.$create = grant(disc.$create, childRule(schema, "discussion", "$create"), MEMBER, s.membersManageDiscussions && has(childRule(schema, "discussion", "$create"), MEMBER));
  child.discussion = disc;
  out.$child = child;
  return out;
}

export interface Device {
  uid: string;
  hid: string;
  sid: string;
}

export function alwaysOnOf(ws: Row | undefined): Device[] {
  const out: Device[] = [];
  for (const d of Array.isArray(ws?.alwaysOn) ? (ws!.alwaysOn as Row[]) : []) {
    const uid = hexOf(d?.uid);
    const hid = hexOf(d?.hid);
    const sid = hexOf(d?.sid);
    if (uid && hid && sid) out.push({ uid, hid, sid });
  }
  return out;
}

// Bytes of any length from hex (host and app ids need not be 32 bytes).
export function bytesOf(hex: string): Uint8Array | Hash {
  if (hex.length === 64) return Hash.fromHex(hex);
  return Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));
}

export function alwaysOnValue(devices: Device[]): Row[] {
  return devices.map((d) => ({ uid: bytesOf(d.uid), hid: bytesOf(d.hid), sid: bytesOf(d.sid) }));
}

export const sameDevice = (a: Device, b: Device) => a.uid === b.uid && a.hid === b.hid && a.sid === b.sid;

// A device moved to position `to` (the first is the anchor).
export function moved(devices: Device[], from: number, to: number): Device[] {
  if (from < 0 || from >= devices.length || to < 0 || to >= devices.length) return devices;
  const out = [...devices];
  const [d] = out.splice(from, 1);
  out.splice(to, 0, d);
  return out;
}
