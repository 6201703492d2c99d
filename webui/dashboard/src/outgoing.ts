// The requests this device sent. The core lists only incoming ones and
// announces an outgoing one's fate by name alone, so the dashboard keeps
// its own list (in the window's local storage) and settles each entry from
// what it can see: an accepted contact is in the identity's contacts, a
// joined identity is held here; a decline or refusal is pinned on the one
// request still open, when there is exactly one.
import type { SettingsStore } from "../../src/bridge/settings";
import type { Identity } from "./data";
import type { Outcome } from "./state";

export type SentState = "sent" | "waiting" | "accepted" | "declined" | "refused";

export interface Sent {
  luid: string;
  ruid: string;
  name: string;
  kind: "contact" | "join";
  at: number;
  state: SentState;
}

export const SETTING_SENT = "quon.dashboard.sent";

const open = (e: Sent) => e.state === "sent" || e.state === "waiting";

function storage(): SettingsStore | undefined {
  try {
    return (globalThis as { localStorage?: SettingsStore }).localStorage;
  } catch {
    return undefined;
  }
}

export function loadSent(store: SettingsStore | undefined = storage()): Sent[] {
  try {
    const v = JSON.parse(store?.getItem(SETTING_SENT) ?? "[]");
    return Array.isArray(v) ? v.filter((e) => e && typeof e.luid === "string" && typeof e.ruid === "string") : [];
  } catch {
    return [];
  }
}

export function saveSent(list: Sent[], store: SettingsStore | undefined = storage()): void {
  try {
    store?.setItem(SETTING_SENT, JSON.stringify(list));
  } catch {
    // kept for this page only
  }
}

// The stand-in identities of joins still under way: this device's own, yet
// none to hand to an app or to show as a finished identity.
export function standIns(list: Sent[] = loadSent()): Set<string> {
  return new Set(list.filter((e) => e.kind === "join" && open(e)).map((e) => e.luid));
}

// A request sent again replaces the earlier entry for the same pair.
export function withSent(list: Sent[], entry: Sent): Sent[] {
  return [...list.filter((e) => e.luid !== entry.luid || e.ruid !== entry.ruid), entry];
}

export function withoutSent(list: Sent[], luid: string, ruid: string): Sent[] {
  return list.filter((e) => e.luid !== luid || e.ruid !== ruid);
}

// An outcome announced by name. "pending" means the other side holds the
// request now: every request still marked sent waits for an answer. A
// decline or refusal settles the only open request; with several open the
// core's signal cannot say which, and nothing changes (the entry that was
// meant stays open until its contact or identity shows up, or is removed).
export function withOutcome(list: Sent[], outcome: Outcome): { list: Sent[]; settled?: Sent } {
  if (outcome === "contactRequest.pending") {
    return { list: list.map((e) => (e.state === "sent" ? { ...e, state: "waiting" } : e)) };
  }
  if (outcome !== "contactRequest.declined" && outcome !== "contactRequest.rejected") return { list };
  const pending = list.filter(open);
  if (pending.length !== 1) return { list };
  const settled: Sent = { ...pending[0], state: outcome === "contactRequest.declined" ? "declined" : "refused" };
  return { list: list.map((e) => (e === pending[0] ? settled : e)), settled };
}

// Settles what the identities show: a contact request is accepted once
// the remote identity is a contact of the local one, a join once the
// joined identity is held on this device.
export function reconciled(list: Sent[], identities: Identity[]): Sent[] {
  const byUid = new Map(identities.map((i) => [i.uid, i]));
  return list.map((e) => {
    if (!open(e)) return e;
    const accepted = e.kind === "join" ? byUid.get(e.ruid)?.local === true : byUid.get(e.luid)?.contacts.includes(e.ruid) === true;
    return accepted ? { ...e, state: "accepted" } : e;
  });
}
