// The core's answers as the screens read them: every id as hex text, every
// optional field defaulted, anything of the wrong type left out.
import { Hash, hexOf } from "../../src/bridge/hash";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const hexes = (v: unknown): string[] => list(v).map(hexOf).filter((h): h is string => !!h);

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
}

export function identitiesOf(data: unknown): Identity[] {
  return list(data).flatMap((e) => {
    const m = obj(e);
    const uid = hexOf(m.uid);
    if (!uid) return [];
    return [
      {
        uid,
        name: text(m.name),
        local: m.privkey === true,
        contacts: hexes(m.contacts),
        signers: list(m.signers).map((s) => {
          const x = obj(s);
          return { signerId: hexOf(x.signerId) ?? "", name: text(x.name), fingerprint: text(x.fingerprint) };
        }),
        hosts: list(m.hosts).map((h) => {
          const x = obj(h);
          return { hostId: hexOf(x.hostId) ?? "", name: text(x.name), role: text(x.role), lastSeen: num(x.lastSeen) };
        }),
        joinOpen: m.joinMode === true,
      },
    ];
  });
}

export interface App {
  qsid: string;
  name: string;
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
    return [{ qsid, name: text(m.name), admin: m.admin === true, denied: m.denied === true, online: m.online === true, protocol: text(m.protocol), identities: hexes(m.identities) }];
  });
}

export interface PendingApp {
  appId: string;
  name: string;
  protocols: string[];
  admin: boolean;
}

export function pendingOf(data: unknown): PendingApp[] {
  return list(data).flatMap((e) => {
    const m = obj(e);
    const appId = hexOf(m.appId);
    if (!appId) return [];
    return [{ appId, name: text(m.name), protocols: list(m.protocols).map(text).filter(Boolean), admin: m.admin === true }];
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
        name: text(m.name),
        kind: m.kind === "join" ? "join" : "contact",
        declined: m.status === "declined",
        created: num(m.created),
        fingerprint: text(m.fingerprint),
        device: text(m.device),
        meta: m.meta,
      },
    ];
  });
}

export interface AdminRequest {
  id: number;
  appId: string;
  requestType: string;
  appName: string;
  access: unknown;
}

export function adminRequestOf(v: unknown): AdminRequest | undefined {
  const m = obj(v);
  if (typeof m.id !== "number") return undefined;
  return { id: m.id, appId: hexOf(m.appId) ?? "", requestType: text(m.requestType), appName: text(m.appName), access: m.access };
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
    return { host: text(m.host), connected: m.connected === true, state: text(m.state), uid: hexOf(m.uid) ?? "" };
  });
}

export interface HostInfo {
  hid: string;
  port: number;
  name: string;
}

export function hostOf(data: unknown): HostInfo {
  const m = obj(data);
  return { hid: hexOf(m.hid) ?? "", port: num(m.port), name: text(m.name) };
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
    return [{ kind: m.type, name: text(m.name), ruid: hexOf(m.ruid) ?? "", rhid: hexOf(m.rhid) ?? "", address: (transports[0] ?? "").replace(/^quon:\/\//, "") }];
  });
}

// An identity's contacts, as identity.contact.list gives them.
export function contactsOf(data: unknown): { uid: string; name: string }[] {
  return list(data).map((e) => {
    const m = obj(e);
    return { uid: hexOf(m.uid) ?? "", name: text(m.name) };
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
