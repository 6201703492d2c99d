// The names of an identity's devices: each device names itself (the
// core's host name, `host.setName`), and two devices of one person must
// not both go by the machine's host name, or the person cannot tell which
// one asks to join or which one a list means.
import { decode } from "../../src/bridge/cbor";

// The core keeps 47 bytes of a host name and refuses a longer one.
export const DEVICE_NAME_MAX_BYTES = 47;

export function deviceNameTooLong(name: string): boolean {
  return new TextEncoder().encode(name.trim()).length > DEVICE_NAME_MAX_BYTES;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v) && !(v instanceof Uint8Array);

// The names of the devices a card's identity lists (its export document's
// hosts), in its order; unnamed ones left out. Nothing for bytes that do
// not read as a certificate: the card's own check says why.
export function cardDeviceNames(cert: Uint8Array): string[] {
  try {
    const top = decode(cert);
    if (!isObj(top) || !(top.data instanceof Uint8Array)) return [];
    const doc = decode(top.data);
    if (!isObj(doc) || !Array.isArray(doc.hosts)) return [];
    return doc.hosts.filter(isObj).map((h) => (typeof h.name === "string" ? h.name.trim() : "")).filter(Boolean);
  } catch {
    return [];
  }
}

const key = (name: string) => name.trim().toLocaleLowerCase();

export function sameDeviceName(a: string, b: string): boolean {
  return key(a) === key(b);
}

// Whether `name` is already the name of one of `taken`.
export function nameTaken(name: string, taken: string[]): boolean {
  return taken.some((t) => sameDeviceName(t, name));
}

// A name for a device joining an identity whose devices are called
// `taken`: its own current name when that tells it apart, else the first of
// `numbered(2)`, `numbered(3)` ... that does. `numbered` should keep its
// number within the first DEVICE_NAME_MAX_BYTES (a name is cut there);
// none that differs among as many tries as there are names plus one
// leaves the field empty for the person to fill.
export function proposeDeviceName(current: string, taken: string[], numbered: (n: number) => string): string {
  const own = current.trim();
  if (own && !nameTaken(own, taken) && !deviceNameTooLong(own)) return own;
  const first = Math.max(2, taken.length + 1);
  for (let n = first; n <= first + taken.length; n++) {
    const name = cutName(numbered(n));
    if (name && !nameTaken(name, taken)) return name;
  }
  return "";
}

// At most `max` bytes of UTF-8, cut between characters.
export function cutName(name: string, max = DEVICE_NAME_MAX_BYTES): string {
  let out = "";
  for (const ch of name.trim()) {
    if (new TextEncoder().encode(out + ch).length > max) break;
    out += ch;
  }
  return out;
}
