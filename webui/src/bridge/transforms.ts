// The value transforms around the CBOR codec: what the screens hold on one
// side, what the wire carries on the other.
import { Simple, Tagged } from "./cbor";
import { Hash } from "./hash";

// Outgoing: a hash object becomes its 32 bytes, byte arrays stay, arrays
// and objects are converted member by member, and an object member whose
// value is undefined is dropped (never sent as CBOR undefined).
export function toWire(v: unknown): unknown {
  if (v instanceof Hash) return v.bytes;
  if (v === null || typeof v !== "object") return v;
  if (ArrayBuffer.isView(v) || v instanceof ArrayBuffer) return v;
  if (Array.isArray(v)) return v.map(toWire);
  if (v instanceof Map) {
    const out = new Map();
    for (const [k, x] of v) if (x !== undefined) out.set(toWire(k), toWire(x));
    return out;
  }
  if (v instanceof Tagged) return new Tagged(v.tag, toWire(v.value));
  if (v instanceof Simple) return v;
  const out: Record<string, unknown> = {};
  for (const [k, x] of Object.entries(v)) {
    if (x === undefined) continue;
    Object.defineProperty(out, k, { value: toWire(x), enumerable: true, writable: true, configurable: true });
  }
  return out;
}

// Incoming: every byte string of exactly 32 bytes becomes a hash object,
// other byte strings stay bytes; arrays and maps are converted member by
// member.
export function fromWire(v: unknown): unknown {
  if (v instanceof Uint8Array) return v.length === 32 ? new Hash(v) : v;
  if (v === null || typeof v !== "object") return v;
  if (Array.isArray(v)) return v.map(fromWire);
  if (v instanceof Map) {
    const out = new Map();
    for (const [k, x] of v) out.set(fromWire(k), fromWire(x));
    return out;
  }
  if (v instanceof Tagged) return new Tagged(v.tag, fromWire(v.value));
  if (v instanceof Simple || v instanceof Hash) return v;
  const out: Record<string, unknown> = {};
  for (const [k, x] of Object.entries(v)) {
    Object.defineProperty(out, k, { value: fromWire(x), enumerable: true, writable: true, configurable: true });
  }
  return out;
}
