// What the dashboard's screens read: the page's connection, the link's
// standing with the core, a counter per family of data that the signals
// bump (a screen reads its data again when its counter moves), and the
// questions waiting for the person: administration requests.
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

export interface DashState {
  // The page's channel: ready once the signals stream confirmed; failed
  // when connecting failed.
  ready: boolean;
  failed: boolean;
  link: Link;
  versions: Versions;
  adminRequests: AdminRequest[];
}

export function initialDashState(): DashState {
  return {
    ready: false,
    failed: false,
    link: { state: "connecting" },
    versions: { identities: 0, apps: 0, requests: 0, network: 0 },
    adminRequests: [],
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

type Listener = (s: DashState) => void;

export class DashStore {
  private current = initialDashState();
  private readonly listeners = new Set<Listener>();
  readonly outcomes = new EventTarget();

  get state(): DashState {
    return this.current;
  }

  update(change: (draft: DashState) => void): void {
    const next = { ...this.current };
    change(next);
    this.current = next;
    for (const l of this.listeners) l(next);
  }

  signal(name: string, data: unknown): void {
    let outcome: Outcome | undefined;
    this.update((s) => void (outcome = applySignal(s, name, data)));
    if (outcome) this.outcomes.dispatchEvent(new Event(outcome));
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
