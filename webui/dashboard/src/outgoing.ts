// The requests this device sent, as the core lists them
// (identity.contact.request.outgoing): the core keeps them, so that what
// the dashboard shows of them, and the stand-in identity of a join under
// way, come from the core alone. The window's storage, which the main
// window's page can write too, decides nothing here.
import { hexOf } from "../../src/bridge/hash";
import { shownName } from "./names";

export const OUTGOING_OP = "identity.contact.request.outgoing";

// "sent": being delivered; "waiting": the other side holds it for its
// person; then declined by that person, rejected by the other core (a wrong
// join code among others), or expired unanswered. An accepted request
// leaves the list: its contact, or its joined identity, shows instead.
export type SentState = "sent" | "waiting" | "declined" | "rejected" | "expired";

export interface Sent {
  luid: string;
  ruid: string;
  name: string;
  kind: "contact" | "join";
  state: SentState;
  created: number;
  device: string;
}

const STATES: readonly SentState[] = ["sent", "waiting", "declined", "rejected", "expired"];

export function sentOf(data: unknown): Sent[] {
  return (Array.isArray(data) ? data : []).flatMap((e) => {
    const m = e && typeof e === "object" ? (e as Record<string, unknown>) : {};
    const luid = hexOf(m.luid);
    const ruid = hexOf(m.ruid);
    if (!luid || !ruid) return [];
    const state = STATES.find((s) => s === m.status);
    if (!state) return [];
    return [
      {
        luid,
        ruid,
        name: shownName(m.name),
        kind: m.kind === "join" ? "join" : "contact",
        state,
        created: typeof m.created === "number" ? m.created : 0,
        device: shownName(m.device),
      },
    ];
  });
}

export const open = (e: Sent) => e.state === "sent" || e.state === "waiting";

// Stand-ins made by this page whose request the core does not list yet
// (between identity.create and the send's answer), each with the name of
// the identity it asks to join. In this page's memory only.
const making = new Map<string, string>();
export const standInMade = (uid: string, joining: string) => void making.set(uid, joining);
export const standInListed = (uid: string) => void making.delete(uid);

// The stand-in identities of joins still under way: this device's own, yet
// none to hand to an app or to show as a finished identity.
export function standIns(list: Sent[] | undefined): Set<string> {
  return new Set([...making.keys(), ...(list ?? []).filter((e) => e.kind === "join" && open(e)).map((e) => e.luid)]);
}

// The name of the identity a stand-in asks to join: the core's list holds
// it once the request is sent, this page's memory until then.
export function joiningName(list: Sent[] | undefined, uid: string): string {
  return (list ?? []).find((e) => e.kind === "join" && e.luid === uid)?.name ?? making.get(uid) ?? "";
}

// Where an earlier dashboard kept its own list of sent requests. Whatever
// is there now may have been written by any page of this origin: it is
// never read, only removed.
export const OLD_SENT_KEY = "quon.dashboard.sent";

interface Removable {
  removeItem(key: string): void;
}

export function forgetOldSent(store: Removable | undefined = storage()): void {
  try {
    store?.removeItem(OLD_SENT_KEY);
  } catch {
    // nothing kept, nothing to remove
  }
}

function storage(): Removable | undefined {
  try {
    return (globalThis as { localStorage?: Removable }).localStorage;
  } catch {
    return undefined;
  }
}
