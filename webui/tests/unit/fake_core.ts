// The dashboard window's server as the tests meet it: "signals",
// "dashboard.status" and "quon", whose operations a small in-memory core
// answers with the real core's replies and error texts (codes and texts as
// the core's operations give them). Cards are signed certificates with
// real Ed25519 signatures (node's own), made from fixed seeds, so that a
// card changed after it was made fails as the core's check fails, and as
// the page's own check fails.
import { createHash, createPrivateKey, createPublicKey, sign as edSign, verify as edVerify } from "node:crypto";
import { decode, encode } from "../../src/bridge/cbor";
import { FakeShim, type Frame } from "./fake_shim";

export type Bytes = Uint8Array;
type Obj = Record<string, unknown>;

export function bytes32(seed: number): Bytes {
  return new Uint8Array(32).map((_, i) => (seed * 31 + i * 7) & 0xff);
}

export const hex = (b: Bytes) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");

export const sha256 = (b: Bytes): Bytes => new Uint8Array(createHash("sha256").update(b).digest());

// Ed25519 keys in the DER wrappings node reads: the seed behind a PKCS #8
// prefix, the public key behind an SPKI one.
const PKCS8 = Buffer.from("302e020100300506032b657004220420", "hex");
const SPKI = Buffer.from("302a300506032b6570032100", "hex");
const privateKeyOf = (seed: Bytes) => createPrivateKey({ key: Buffer.concat([PKCS8, seed]), format: "der", type: "pkcs8" });

// A signer's key pair made from a seed: its public key and its id (the
// SHA-256 of the public key), as the core makes them.
export function signerKey(seed: Bytes): { pubkey: Bytes; signerId: Bytes; seed: Bytes } {
  const der = createPublicKey(privateKeyOf(seed)).export({ format: "der", type: "spki" });
  const pubkey = new Uint8Array(der.subarray(der.length - 32));
  return { pubkey, signerId: sha256(pubkey), seed };
}

export const ed25519Sign = (seed: Bytes, data: Bytes): Bytes => new Uint8Array(edSign(null, data, privateKeyOf(seed)));

export function ed25519Verify(pubkey: Bytes, data: Bytes, signature: Bytes): boolean {
  try {
    return edVerify(null, data, createPublicKey({ key: Buffer.concat([SPKI, pubkey]), format: "der", type: "spki" }), signature);
  } catch {
    return false;
  }
}

// 64 bytes that are nobody's signature of anything: a card signed so is a
// card changed after it was made.
export function fakeSign(data: Bytes): Bytes {
  const out = new Uint8Array(64);
  let h = 0x811c9dc5;
  for (let i = 0; i < 64; i++) {
    for (const b of data) h = Math.imul(h ^ b ^ i, 0x01000193) >>> 0;
    out[i] = h & 0xff;
  }
  return out;
}

export interface FakeIdentity {
  uid: Bytes;
  name: string;
  local: boolean;
  contacts: Bytes[];
  signers: { pubkey: Bytes; signerId: Bytes; seed?: Bytes; fingerprint: string }[];
  hosts: { hostId: Bytes; name: string; transports: string[] }[];
  join?: { code: string; expires: number };
  // What strangers tried against the join window, as the core counts it.
  joinWrong?: { codes: number; networks: number; turnedAway: number; last: number };
}

// A request this core sent, as identity.contact.request.outgoing lists it.
export interface FakeSent {
  luid: Bytes;
  ruid: Bytes;
  name: string;
  kind: "contact" | "join";
  status: "sent" | "waiting" | "declined" | "rejected" | "expired";
  device: string;
  cert: Bytes;
  meta?: Bytes;
}

export interface FakeApp {
  qsid: Bytes;
  name: string;
  admin: boolean;
  denied: boolean;
  online: boolean;
  identities: Bytes[];
  contacts?: Map<string, { mode: string; contacts: Bytes[] }>;
}

export interface FakeRequest {
  luid: Bytes;
  ruid: Bytes;
  name: string;
  kind: "join" | "contact";
  status: "pending" | "declined";
  fingerprint: string;
  device: string;
  meta?: Bytes;
}

export const HOST_ID = bytes32(200);
export const DASHBOARD_QSID = bytes32(201);
export const OSTREL_QSID = bytes32(202);

// An identity as another device's core holds it, with its card.
export function remoteIdentity(seed: number, name: string, transports = ["quon://127.0.0.1:4001"]): FakeIdentity {
  return {
    uid: bytes32(seed),
    name,
    local: false,
    contacts: [],
    signers: [{ ...signerKey(bytes32(seed + 1)), fingerprint: `FP${seed}-ABCD` }],
    hosts: [{ hostId: bytes32(seed + 3), name: `${name}'s laptop`, transports }],
  };
}

// The export document and its signed certificate, as the core writes them:
// signed with the first signer's key, or by `sign`.
export function certOf(id: FakeIdentity, sign?: (data: Bytes) => Bytes): Bytes {
  const data = encode({
    uid: id.uid,
    name: id.name,
    signers: id.signers.map((s) => ({ signerId: s.signerId, pubkey: s.pubkey })),
    hosts: id.hosts.map((h) => (h.transports.length ? { host_id: h.hostId, name: h.name, transports: h.transports } : { host_id: h.hostId, name: h.name })),
  });
  const seed = id.signers[0].seed;
  const signature = sign ? sign(data) : seed ? ed25519Sign(seed, data) : fakeSign(data);
  return encode({ data, meta: new Uint8Array([0xa0]), signatures: [{ uid: id.signers[0].signerId, sign: signature }] });
}

class CoreError {
  constructor(readonly code: number, readonly msg: string) {}
}

const same = (a: unknown, b: Bytes) => a instanceof Uint8Array && a.length === b.length && a.every((x, i) => x === b[i]);
const isBytes32 = (v: unknown): v is Bytes => v instanceof Uint8Array && v.length === 32;

export class FakeCore {
  link: { state: string; reason?: string } = { state: "approved" };
  identities: FakeIdentity[] = [];
  apps: FakeApp[] = [{ qsid: DASHBOARD_QSID, name: "Quon Dashboard", admin: true, denied: false, online: true, identities: [] }];
  pending: { appId: Bytes; name: string; protocols: string[]; admin: boolean }[] = [];
  requests: FakeRequest[] = [];
  sent: FakeSent[] = [];
  adminRequests: Obj[] = [];
  relays: { host: string; connected: boolean; state: string; uid: Bytes }[] = [];
  host = { hid: HOST_ID, port: 4000, name: "" };
  calls: [string, unknown[]][] = [];
  private seed = 100;
  private nextJoinCode = "004711";

  // Every operation the dashboard may call, with the core's argument checks.
  answer(op: string, args: unknown[]): unknown {
    this.calls.push([op, args]);
    const a0 = args[0];
    const find = (uid: unknown) => this.identities.find((i) => same(uid, i.uid));
    const app = (qsid: unknown) => this.apps.find((x) => same(qsid, x.qsid));
    switch (op) {
      case "identity.list":
        return this.identities.map((i) => {
          const m: Obj = { uid: i.uid, name: i.name, privkey: i.local };
          if (i.local && i.contacts.length) m.contacts = i.contacts;
          m.signers = i.signers.map((s) => ({ signerId: s.signerId, fingerprint: s.fingerprint }));
          if (i.join) Object.assign(m, { joinMode: true, joinCode: i.join.code, joinExpires: i.join.expires });
          if (i.local && i.joinWrong) {
            const w = i.joinWrong;
            Object.assign(m, { joinWrongCodes: w.codes, joinWrongNetworks: w.networks, joinTurnedAway: w.turnedAway, joinLastWrong: w.last });
          }
          if (i.hosts.length) m.hosts = i.hosts.map((h) => ({ hostId: h.hostId, name: h.name }));
          return m;
        });
      case "identity.create": {
        if (typeof a0 !== "string") throw new CoreError(400, "Argument 1 (name) must be string");
        if (new TextEncoder().encode(a0).length >= 256) throw new CoreError(400, "Argument 1 (name) too long");
        const s = this.seed++;
        const id: FakeIdentity = {
          uid: bytes32(s * 3),
          name: a0.slice(0, 47),
          local: true,
          contacts: [],
          signers: [{ ...signerKey(bytes32(s * 3 + 1)), fingerprint: `NEW${s}-KEYS` }],
          hosts: [{ hostId: HOST_ID, name: this.host.name, transports: [] }],
        };
        this.identities.push(id);
        return { uid: id.uid, data: new Uint8Array([0xa0]), signed: [] };
      }
      case "identity.update": {
        if (!isBytes32(a0)) throw new CoreError(400, "Argument 1 must be Buffer(32)");
        const changes = args[1] as Obj;
        if (!changes || typeof changes !== "object") throw new CoreError(400, "Argument 2 must be object");
        const id = find(a0);
        if (!id) throw new CoreError(404, "Identity not found");
        if (typeof changes.name === "string" && new TextEncoder().encode(changes.name).length <= 48) id.name = changes.name.slice(0, 47);
        return { success: true };
      }
      case "identity.remove": {
        if (!(a0 instanceof Uint8Array)) throw new CoreError(400, "Argument 1 (uid) must be Buffer(32)");
        if (a0.length !== 32) throw new CoreError(400, "Argument 1 (uid) must be 32 bytes");
        if (!find(a0)) throw new CoreError(404, "Identity not found");
        this.identities = this.identities.filter((i) => !same(a0, i.uid));
        for (const x of this.apps) x.identities = x.identities.filter((u) => !same(u, a0));
        return true;
      }
      case "identity.cert": {
        if (!isBytes32(a0)) throw new CoreError(400, "Argument 1 must be Buffer(32)");
        const id = find(a0);
        if (!id) throw new CoreError(404, "Identity not found");
        if (!id.local) throw new CoreError(403, "Cannot make a card for a contact (no private key)");
        return certOf({ ...id, hosts: id.hosts.map((h) => ({ ...h, transports: [`quon://127.0.0.1:${this.host.port}`] })) });
      }
      case "identity.contact.list": {
        if (!isBytes32(a0)) throw new CoreError(400, "Argument 1 must be Buffer(32)");
        const id = find(a0);
        if (!id) throw new CoreError(404, "Identity not found");
        if (!id.local) throw new CoreError(400, "Contact identity has no contacts list");
        return id.contacts.map(find).filter((c): c is FakeIdentity => !!c).map((c) => ({ uid: c.uid, name: c.name }));
      }
      case "identity.contact.request.send":
        return this.send(args);
      case "identity.contact.request.outgoing":
        return this.sent.map((r) => {
          const m: Obj = { luid: r.luid, ruid: r.ruid, name: r.name, kind: r.kind, status: r.status, created: 1700000000, updated: 1700000000 };
          if (r.device) m.device = r.device;
          return m;
        });
      case "identity.contact.request.list":
        return this.requests.map((r) => {
          const m: Obj = { luid: r.luid, ruid: r.ruid, name: r.name, kind: r.kind, status: r.status, created: 1700000000, signers: [], fingerprint: r.fingerprint, device: r.device };
          if (r.meta) m.meta = r.meta;
          return m;
        });
      case "identity.contact.request.accept":
      case "identity.contact.request.decline": {
        if (!isBytes32(a0)) throw new CoreError(345, "Invalid luid.");
        if (!isBytes32(args[1])) throw new CoreError(345, "Invalid ruid.");
        const r = this.requests.find((x) => same(a0, x.luid) && same(args[1], x.ruid) && x.status === "pending");
        if (!r) throw new CoreError(356, "No such contact request found.");
        if (op.endsWith("decline")) {
          r.status = "declined";
          return true;
        }
        this.requests = this.requests.filter((x) => x !== r);
        const local = find(r.luid)!;
        if (r.kind === "join") local.join = undefined;
        else {
          if (!find(r.ruid)) this.identities.push({ ...remoteIdentity(1, r.name), uid: r.ruid });
          local.contacts.push(r.ruid);
        }
        return true;
      }
      case "identity.join.enable": {
        if (!isBytes32(a0)) throw new CoreError(8, "Invalid uid argument");
        const id = find(a0);
        if (!id) throw new CoreError(404, "Identity not found");
        if (!id.local) throw new CoreError(403, "Cannot enable join mode for a contact (no private key)");
        const opts = (args[1] ?? {}) as Obj;
        const ttl = typeof opts.ttl === "number" && opts.ttl > 0 ? Math.min(opts.ttl, 3600) : 600;
        id.join = { code: this.nextJoinCode, expires: 5000 + ttl };
        return { code: id.join.code, expires: id.join.expires, ttl };
      }
      case "identity.join.disable": {
        if (!isBytes32(a0)) throw new CoreError(8, "Invalid uid argument");
        const id = find(a0);
        if (!id) throw new CoreError(404, "Identity not found");
        id.join = undefined;
        return undefined;
      }
      case "app.list":
        return this.apps.map((x) => ({ qsid: x.qsid, name: x.name, admin: x.admin, denied: x.denied, online: x.online, identities: x.identities }));
      case "app.pending":
        return this.pending;
      case "app.approve":
      case "app.deny": {
        if (!isBytes32(a0)) throw new CoreError(400, "Argument 0 must be an app id Buffer(32)");
        const p = this.pending.find((x) => same(a0, x.appId));
        if (!p) throw new CoreError(404, "No pending app with that id");
        this.pending = this.pending.filter((x) => x !== p);
        this.apps.push({ qsid: p.appId, name: p.name, admin: p.admin && op === "app.approve", denied: op === "app.deny", online: op === "app.approve", identities: [] });
        return true;
      }
      case "app.grantIdentity":
      case "app.revokeIdentity": {
        if (!isBytes32(a0)) throw new CoreError(400, "Argument 0 must be qsid Buffer(32)");
        if (!isBytes32(args[1])) throw new CoreError(400, "Argument 1 must be uid Buffer(32)");
        const x = app(a0);
        if (!x) return false;
        const had = x.identities.some((u) => same(u, args[1] as Bytes));
        if (op === "app.grantIdentity") {
          if (!had) x.identities.push(args[1] as Bytes);
          return true;
        }
        x.identities = x.identities.filter((u) => !same(u, args[1] as Bytes));
        return had;
      }
      case "app.setAdmin": {
        if (!isBytes32(a0)) throw new CoreError(400, "Argument 0 must be qsid Buffer(32)");
        if (typeof args[1] !== "boolean") throw new CoreError(400, "Argument 1 must be boolean");
        const x = app(a0);
        if (!x) return false;
        if (!args[1] && x.admin && this.apps.filter((y) => y.admin).length < 2) throw new CoreError(400, "Cannot remove admin from the last admin app");
        x.admin = args[1];
        return true;
      }
      case "app.remove": {
        if (!isBytes32(a0)) throw new CoreError(400, "Argument 0 must be qsid Buffer(32)");
        if (same(a0, DASHBOARD_QSID)) throw new CoreError(400, "Cannot remove yourself");
        if (!app(a0)) throw new CoreError(404, "App not found");
        this.apps = this.apps.filter((x) => !same(a0, x.qsid));
        return true;
      }
      case "app.getContacts":
      case "app.setContacts": {
        if (!isBytes32(a0)) throw new CoreError(400, "Argument 0 must be qsid Buffer(32)");
        if (!isBytes32(args[1])) throw new CoreError(400, "Argument 1 must be uid Buffer(32)");
        const x = app(a0);
        if (!x) throw new CoreError(404, "App not found");
        if (!x.identities.some((u) => same(u, args[1] as Bytes))) throw new CoreError(400, "Identity not granted to app");
        x.contacts ??= new Map();
        if (op === "app.getContacts") return x.contacts.get(hex(args[1] as Bytes)) ?? { mode: "none", contacts: [] };
        const setting = args[2] as Obj;
        if (!setting || typeof setting !== "object") throw new CoreError(400, "Argument 2 must be settings object");
        if (typeof setting.mode !== "string") throw new CoreError(400, "settings.mode must be string");
        x.contacts.set(hex(args[1] as Bytes), { mode: setting.mode, contacts: (setting.contacts as Bytes[]) ?? [] });
        return true;
      }
      case "admin.requests":
        return this.adminRequests;
      case "admin.response": {
        if (typeof a0 !== "number") throw new CoreError(400, "Argument 0 (id) must be int");
        if (typeof args[1] !== "boolean") throw new CoreError(400, "Argument 1 (success) must be bool");
        if (!this.adminRequests.some((r) => r.id === a0)) throw new CoreError(404, "Request not found");
        this.adminRequests = this.adminRequests.filter((r) => r.id !== a0);
        return true;
      }
      case "identity.verify.response":
        if (typeof a0 !== "number") throw new CoreError(400, "Argument 0 (id) must be int");
        return true;
      case "host.get":
        return this.host.name ? { hid: this.host.hid, port: this.host.port, name: this.host.name } : { hid: this.host.hid, port: this.host.port };
      case "host.setName":
        if (typeof a0 !== "string") throw new CoreError(400, "Argument 1 must be string");
        if (new TextEncoder().encode(a0).length > 48) throw new CoreError(400, "Name too long");
        this.host.name = a0.slice(0, 47);
        return { success: true };
      case "relay.list":
        return this.relays;
      case "relay.add":
        if (typeof a0 !== "string") throw new CoreError(306, "Could not add relay. Expecting string parameter host: 1.2.3.4:5678.");
        this.relays.push({ host: a0, connected: false, state: "connecting", uid: bytes32(1) });
        return true;
      case "relay.remove": {
        const before = this.relays.length;
        this.relays = this.relays.filter((r) => r.host !== a0);
        return this.relays.length < before;
      }
      case "nearby.list":
        return [];
      case "nearby.announce":
      case "nearby.clear":
        return true;
      case "dht.status":
        return { state: "uninit", goodNodes: 0, dubiousNodes: 0, cachedNodes: 0 };
    }
    throw new CoreError(8, "Command not found or permission denied.");
  }

  // identity.contact.request.send with the core's checks, in its order.
  private send(args: unknown[]): unknown {
    if (!isBytes32(args[0])) throw new CoreError(345, "Expected luid: Buffer(32)");
    const cert = args[1];
    if (!(cert instanceof Uint8Array)) throw new CoreError(345, "Expected cert: Buffer");
    if (cert.length === 0 || cert.length > 16384) throw new CoreError(345, "Cert too large or empty.");
    let top: Obj;
    try {
      top = decode(cert) as Obj;
    } catch {
      throw new CoreError(345, "Cert does not have { data: <Buffer> }.");
    }
    if (!(top?.data instanceof Uint8Array)) throw new CoreError(345, "Cert does not have { data: <Buffer> }.");
    const doc = decode(top.data) as Obj;
    if (!(doc.uid instanceof Uint8Array)) throw new CoreError(351, "uid not found in cert");
    const hosts = (doc.hosts as Obj[] | undefined) ?? [];
    if (typeof (hosts[0]?.transports as unknown[] | undefined)?.[0] !== "string") throw new CoreError(351, "No transports available.");
    const signature = ((top.signatures as Obj[]) ?? [])[0] ?? {};
    const signer = ((doc.signers as Obj[] | undefined) ?? []).find((x) => signature.uid instanceof Uint8Array && same(x.signerId, signature.uid));
    const holds = signer?.pubkey instanceof Uint8Array && signature.sign instanceof Uint8Array && ed25519Verify(signer.pubkey, top.data, signature.sign);
    if (!holds) throw new CoreError(351, "Cert signature does not verify.");
    if (args[2] instanceof Uint8Array && args[2].length > 512) throw new CoreError(340, "Argument 3 too big");
    const meta = args[2] instanceof Uint8Array ? args[2] : undefined;
    let kind: FakeSent["kind"] = "contact";
    try {
      if (meta && (decode(meta) as Obj)?.type === "join-identity") kind = "join";
    } catch {
      // a meta that does not read is a contact request's
    }
    const name = typeof doc.name === "string" ? doc.name : "";
    const device = typeof hosts[0]?.name === "string" ? (hosts[0].name as string) : "";
    this.sent = this.sent.filter((x) => !(same(x.luid, args[0] as Bytes) && same(x.ruid, doc.uid as Bytes)));
    this.sent.push({ luid: args[0], ruid: doc.uid, name, kind, status: "sent", device, cert, meta });
    return true;
  }

  // The server's answer to one request frame; the signals stream stays open.
  serve(frame: Frame, reply: (f: Frame) => void): void {
    const id = frame.id as number;
    const args = (frame.args as unknown[]) ?? [];
    if (frame.op === "signals") return reply({ sig: id, data: ["ok"] });
    if (frame.op === "dashboard.status") return reply({ ack: id, data: { ...this.link, self: DASHBOARD_QSID, program: OSTREL_QSID } });
    if (frame.op !== "quon") return reply({ err: id, data: { code: 404, msg: `No method found: ${String(frame.op)}` } });
    if (this.link.state !== "approved") return reply({ err: id, data: { code: 409, msg: "the dashboard is not linked to the core" } });
    try {
      const data = this.answer(String(args[0]), (args[1] as unknown[]) ?? []);
      reply(data === undefined ? { ack: id } : { ack: id, data });
    } catch (e) {
      if (!(e instanceof CoreError)) throw e;
      reply({ err: id, data: { code: e.code, msg: e.msg } });
    }
  }
}

// A shim whose frames the fake core answers, and which sends signals on
// the page's "signals" stream.
export class CoreShim extends FakeShim {
  signalsId: number | undefined;
  constructor(readonly core = new FakeCore()) {
    super();
  }
  invoke(command: string, args?: unknown, headers?: Record<string, string>): Promise<unknown> {
    const p = super.invoke(command, args, headers);
    if (command === "rpc_send") {
      const frame = this.frames.at(-1)!;
      if (frame.op === "signals") this.signalsId = frame.id as number;
      queueMicrotask(() => this.core.serve(frame, (f) => this.deliver(f)));
    }
    return p;
  }
  signal(name: string, data?: unknown): void {
    if (this.signalsId === undefined) throw new Error("no signals stream");
    this.deliver({ sig: this.signalsId, data: data === undefined ? [name] : [name, data] });
  }
}
