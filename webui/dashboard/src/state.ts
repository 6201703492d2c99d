// What the dashboard's screens read: the page's connection, the link's
// standing with the core, a counter per family of data that the signals
// bump (a screen reads its data again when its counter moves), and the
// questions waiting for the person: administration requests.
import { hexOf } from "../../src/bridge/hash";
import { adminRequestOf, type AdminRequest } from "./data";

export type LinkState = "connecting" | "approved" | "pending" | "denied";

export interface Link {
  state: LinkState;
  reason?: string;
}

export interface Versions {
  identities: number;
  apps: number;
  requests: number;
  network: number;
}

// The app ids of the dashboard's own link and of the program, as the
// dashboard's server names them: the two apps no other app is, whatever
// name it gives.
export interface OwnApps {
  self?: string;
  program?: string;
}

export interface DashState {
  // The page's channel: ready once the signals stream confirmed; failed
  // when connecting failed.
  ready: boolean;
  failed: boolean;
  link: Link;
  versions: Versions;
  adminRequests: AdminRequest[];
  own: OwnApps;
  // Decisions made on this page, by the item's key: the number of the last
  // read started before the core confirmed the decision (every answer of
  // those may still hold the item), or Infinity while the core has not
  // answered yet. See DashStore.deciding.
  decided: Record<string, number>;
}

export function initialDashState(): DashState {
  return {
    ready: false,
    failed: false,
    link: { state: "connecting" },
    versions: { identities: 0, apps: 0, requests: 0, network: 0 },
    adminRequests: [],
    own: {},
    decided: {},
  };
}

export function linkOf(v: unknown): Link | undefined {
  const m = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  const state = m.state;
  if (state !== "connecting" && state !== "approved" && state !== "pending" && state !== "denied") return undefined;
  return typeof m.reason === "string" && m.reason ? { state, reason: m.reason } : { state };
}

// Outcomes of this device's own requests, which the core announces by
// name alone; the screens that wait for one listen for it.
export const OUTCOME_SIGNALS = ["contactRequest.pending", "contactRequest.declined", "contactRequest.rejected", "contactRequestAccepted", "joinMode.locked"] as const;
export type Outcome = (typeof OUTCOME_SIGNALS)[number];

function bump(s: DashState, ...families: (keyof Versions)[]): void {
  s.versions = { ...s.versions };
  for (const f of families) s.versions[f] += 1;
}

// The reaction to one signal, applied to a draft of the state; the
// outcome it announces, if any. Names not listed change nothing.
export function applySignal(s: DashState, name: string, data: unknown): Outcome | undefined {
  switch (name) {
    case "dashboard.link": {
      const link = linkOf(data);
      if (!link) return undefined;
      const nowApproved = link.state === "approved" && s.link.state !== "approved";
      s.link = link;
      // A link approved anew: everything is read again.
      if (nowApproved) bump(s, "identities", "apps", "requests", "network");
      return undefined;
    }
    case "app":
    case "app.pending":
      bump(s, "apps");
      return undefined;
    case "identity":
      bump(s, "identities");
      return undefined;
    case "contactRequest":
      bump(s, "requests");
      return undefined;
    case "contactRequestAccepted":
      bump(s, "identities", "requests");
      return name;
    case "contactRequest.pending":
    case "contactRequest.declined":
    case "contactRequest.rejected":
      // A request this device sent changed: the core's list of them is read again.
      bump(s, "requests");
      return name;
    case "joinMode.locked":
      bump(s, "identities");
      return name;
    case "connection":
    case "nearby":
      bump(s, "network");
      return undefined;
    case "admin.request": {
      const r = adminRequestOf(data);
      if (r && !s.adminRequests.some((x) => x.id === r.id)) s.adminRequests = [...s.adminRequests, r];
      return undefined;
    }
  }
  return undefined;
}

// The own app ids of a "dashboard.status" answer.
export function ownAppsOf(v: unknown): OwnApps {
  const m = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  return { self: hexOf(m.self), program: hexOf(m.program) };
}

type Listener = (s: DashState) => void;

// Whether two objects hold the same values (by identity) under the same keys.
export function sameFields<T extends object>(a: T, b: T): boolean {
  const keys = Object.keys(a) as (keyof T)[];
  return keys.length === Object.keys(b).length && keys.every((k) => Object.is(a[k], b[k]));
}

export class DashStore {
  private current = initialDashState();
  private readonly listeners = new Set<Listener>();
  readonly outcomes = new EventTarget();
  // Reads of the core's lists started so far (each read takes the next
  // number): the answer to a read numbered at or below a decision's mark
  // may predate the decision.
  private reads = 0;

  startRead(): number {
    return ++this.reads;
  }

  // A decision on the item `key` (an app approved, a request accepted…)
  // shows at once: the item leaves the screens as the person decides, not
  // when the core's lists are next read, seconds later on a busy machine,
  // when the page would move under the pointer. `done(true)` once the core
  // confirmed it: answers to reads started after that are the core's word
  // again (the item may come back, asking anew); `done(false)` when it was
  // refused: the item shows again.
  deciding(key: string): (confirmed: boolean) => void {
    this.update((s) => void (s.decided = { ...s.decided, [key]: Infinity }));
    return (confirmed) =>
      this.update((s) => {
        const next = { ...s.decided };
        if (confirmed) next[key] = this.reads;
        else delete next[key];
        s.decided = next;
      });
  }

  get state(): DashState {
    return this.current;
  }

  // The screens hear of a change only: most of the core's signals change
  // nothing here, and each heard would draw the screens again.
  update(change: (draft: DashState) => void): void {
    const next = { ...this.current };
    change(next);
    if (sameFields(next, this.current)) return;
    this.current = next;
    for (const l of this.listeners) l(next);
  }

  signal(name: string, data: unknown): void {
    let outcome: Outcome | undefined;
    this.update((s) => void (outcome = applySignal(s, name, data)));
    if (outcome) this.outcomes.dispatchEvent(new Event(outcome));
  }

  // The families' data is read again (after a change the core signals to
  // nobody, such as a request this page just sent).
  reread(...families: (keyof Versions)[]): void {
    this.update((s) => bump(s, ...families));
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  // A question answered here (or by another admin app) leaves the list.
  answered(kind: "admin", id: number): void {
    this.update((s) => {
      if (kind === "admin") s.adminRequests = s.adminRequests.filter((r) => r.id !== id);
    });
  }
}
