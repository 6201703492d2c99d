// The core's answers as the screens read them: every id as hex text, every
// optional field defaulted, anything of the wrong type left out, and every
// name or word a peer or an app gave made safe to show (names.ts).
import { Hash, hexOf } from "../../src/bridge/hash";
import { shown, shownAppName, shownName } from "./names";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const hexes = (v: unknown): string[] => list(v).map(hexOf).filter((h): h is string => !!h);
// A fingerprint or a role as the core writes it, never more than a line.
const short = (v: unknown): string => shown(v, 128);

// A hash object for an argument, from its hex text.
export const id = (hex: string): Hash => Hash.fromHex(hex);

export interface Signer {
  signerId: string;
  name: string;
  fingerprint: string;
}

export interface Device {
  hostId: string;
  name: string;
  role: string;
  lastSeen: number;
}

export interface Identity {
  uid: string;
  name: string;
  local: boolean;
  contacts: string[];
  signers: Signer[];
  hosts: Device[];
  joinOpen: boolean;
  // What strangers tried against the join window since it was opened,
  // once they tried: wrong codes, the networks they came from, tries
  // turned away unchecked, and when the last came (Unix seconds).
  joinWrong?: JoinWrong;
}

export interface JoinWrong {
  codes: number;
  networks: number;
  turnedAway: number;
  last: number;
}

function joinWrongOf(m: Obj): JoinWrong | undefined {
  const codes = num(m.joinWrongCodes);
  const turnedAway = num(m.joinTurnedAway);
  if (codes <= 0 && turnedAway <= 0) return undefined;
  return { codes, networks: num(m.joinWrongNetworks), turnedAway, last: num(m.joinLastWrong) };
}

export function identitiesOf(data: unknown): Identity[] {
  return list(data).flatMap((e) => {
    const m = obj(e);
    const uid = hexOf(m.uid);
    if (!uid) return [];
    return [
      {
        uid,
        name: shownName(m.name),
        local: m.privkey === true,
        contacts: hexes(m.contacts),
        signers: list(m.signers).map((s) => {
          const x = obj(s);
          return { signerId: hexOf(x.signerId) ?? "", name: shownName(x.name), fingerprint: short(x.fingerprint) };
        }),
        hosts: list(m.hosts).map((h) => {
          const x = obj(h);
          return { hostId: hexOf(x.hostId) ?? "", name: shownName(x.name), role: short(x.role), lastSeen: num(x.lastSeen) };
        }),
        joinOpen: m.joinMode === true,
        joinWrong: joinWrongOf(m),
      },
    ];
  });
}

export interface App {
  qsid: string;
  // The name as shown; `given` as the app gave it, for the look-alike check.
  name: string;
  given: string;
  admin: boolean;
  denied: boolean;
  online: boolean;
  protocol: string;
  identities: string[];
}

export function appsOf(data: unknown): App[] {
  return list(data).flatMap((e) => {
    const m = obj(e);
    const qsid = hexOf(m.qsid);
    if (!qsid) return [];
    return [{ qsid, name: shownAppName(m.name), given: text(m.name), admin: m.admin === true, denied: m.denied === true, online: m.online === true, protocol: shownAppName(m.protocol), identities: hexes(m.identities) }];
  });
}

export interface PendingApp {
  appId: string;
  name: string;
  given: string;
  protocols: string[];
  admin: boolean;
}

export function pendingOf(data: unknown): PendingApp[] {
  return list(data).flatMap((e) => {
    const m = obj(e);
    const appId = hexOf(m.appId);
    if (!appId) return [];
    return [{ appId, name: shownAppName(m.name), given: text(m.name), protocols: list(m.protocols).map(shownAppName).filter(Boolean), admin: m.admin === true }];
  });
}

export interface ContactRequest {
  luid: string;
  ruid: string;
  name: string;
  kind: "join" | "contact";
  declined: boolean;
  created: number;
  fingerprint: string;
  device: string;
  meta: unknown;
}

export function requestsOf(data: unknown): ContactRequest[] {
  return list(data).flatMap((e) => {
    const m = obj(e);
    const luid = hexOf(m.luid);
    const ruid = hexOf(m.ruid);
    if (!luid || !ruid) return [];
    return [
      {
        luid,
        ruid,
        name: shownName(m.name),
        kind: m.kind === "join" ? "join" : "contact",
        declined: m.status === "declined",
        created: num(m.created),
        fingerprint: short(m.fingerprint),
        device: shownName(m.device),
        meta: m.meta,
      },
    ];
  });
}

export interface AdminRequest {
  id: number;
  appId: string;
  // The type and the name as shown; `requestKind` and `given` as the app
  // gave them, for the decisions the dashboard takes on them.
  requestType: string;
  requestKind: string;
  appName: string;
  given: string;
  access: unknown;
}

export function adminRequestOf(v: unknown): AdminRequest | undefined {
  const m = obj(v);
  if (typeof m.id !== "number") return undefined;
  return {
    id: m.id,
    appId: hexOf(m.appId) ?? "",
    requestType: shownAppName(m.requestType),
    requestKind: text(m.requestType),
    appName: shownAppName(m.appName),
    given: text(m.appName),
    access: m.access,
  };
}

export interface Relay {
  host: string;
  connected: boolean;
  state: string;
  uid: string;
}

export function relaysOf(data: unknown): Relay[] {
  return list(data).map((e) => {
    const m = obj(e);
    return { host: short(m.host), connected: m.connected === true, state: text(m.state), uid: hexOf(m.uid) ?? "" };
  });
}

export interface HostInfo {
  hid: string;
  port: number;
  name: string;
}

export function hostOf(data: unknown): HostInfo {
  const m = obj(data);
  return { hid: hexOf(m.hid) ?? "", port: num(m.port), name: shownName(m.name) };
}

export interface DhtStatus {
  state: string;
  good: number;
  dubious: number;
  cached: number;
}

export function dhtOf(data: unknown): DhtStatus {
  const m = obj(data);
  return { state: text(m.state) || "uninit", good: num(m.goodNodes), dubious: num(m.dubiousNodes), cached: num(m.cachedNodes) };
}

export interface Nearby {
  kind: "local" | "contactReq";
  name: string;
  ruid: string;
  rhid: string;
  address: string;
}

export function nearbyOf(data: unknown): Nearby[] {
  return list(data).flatMap((e) => {
    const m = obj(e);
    if (m.type !== "local" && m.type !== "contactReq") return [];
    const transports = list(m.transports).map(text);
    return [{ kind: m.type, name: shownName(m.name), ruid: hexOf(m.ruid) ?? "", rhid: hexOf(m.rhid) ?? "", address: short((transports[0] ?? "").replace(/^quon:\/\//, "")) }];
  });
}

// An identity's contacts, as identity.contact.list gives them.
export function contactsOf(data: unknown): { uid: string; name: string }[] {
  return list(data).map((e) => {
    const m = obj(e);
    return { uid: hexOf(m.uid) ?? "", name: shownName(m.name) };
  });
}

// The contacts each app may see of one identity.
export interface ContactSetting {
  mode: "none" | "all" | "allow" | "deny";
  contacts: string[];
}

export function contactSettingOf(data: unknown): ContactSetting {
  const m = obj(data);
  const mode = m.mode === "all" || m.mode === "allow" || m.mode === "deny" ? m.mode : "none";
  return { mode, contacts: hexes(m.contacts) };
}

// The dashboard's own entry in the app list, by the name it connects with.
export const DASHBOARD_APP_NAME = "Quon Dashboard";
