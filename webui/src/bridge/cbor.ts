// CBOR (RFC 8949) as the bridge speaks it. The encoder writes the preferred
// serialization: shortest integer heads, the shortest float that holds the
// value exactly (NaN as half 0x7e00), map keys in insertion order, byte
// arrays as byte strings, definite lengths only. The decoder reads any
// well-formed item.

// A tag the decoder does not turn into a value of its own.
export class Tagged {
  constructor(
    readonly tag: number | bigint,
    readonly value: unknown,
  ) {}
}

// A simple value other than false, true, null and undefined.
export class Simple {
  constructor(readonly value: number) {}
}

export class CborError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CborError";
  }
}

// Anything that knows its own wire form as bytes (the hash object).
export interface HasCborBytes {
  cborBytes(): Uint8Array;
}

function hasCborBytes(v: object): v is HasCborBytes {
  return typeof (v as { cborBytes?: unknown }).cborBytes === "function";
}

const MAX_U64 = (1n << 64n) - 1n;
const textEncoder = new TextEncoder();
const textDecoder = new TextDecoder("utf-8", { fatal: true });

class Writer {
  private buf = new Uint8Array(64);
  private len = 0;
  private view = new DataView(this.buf.buffer);

  private room(n: number) {
    if (this.len + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.len + n) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.buf.subarray(0, this.len));
    this.buf = next;
    this.view = new DataView(next.buffer);
  }
  byte(b: number) {
    this.room(1);
    this.buf[this.len++] = b;
  }
  bytes(b: Uint8Array) {
    this.room(b.length);
    this.buf.set(b, this.len);
    this.len += b.length;
  }
  u16(v: number) {
    this.room(2);
    this.view.setUint16(this.len, v);
    this.len += 2;
  }
  u32(v: number) {
    this.room(4);
    this.view.setUint32(this.len, v);
    this.len += 4;
  }
  u64(v: bigint) {
    this.room(8);
    this.view.setBigUint64(this.len, v);
    this.len += 8;
  }
  f32(v: number) {
    this.room(4);
    this.view.setFloat32(this.len, v);
    this.len += 4;
  }
  f64(v: number) {
    this.room(8);
    this.view.setFloat64(this.len, v);
    this.len += 8;
  }
  // A head: major type and argument, the argument in the fewest bytes.
  head(major: number, arg: number | bigint): void {
    const m = major << 5;
    if (typeof arg === "bigint") {
      if (arg <= 0xffffffffn) return this.head(major, Number(arg));
      this.byte(m | 27);
      this.u64(arg);
      return;
    }
    if (arg < 24) this.byte(m | arg);
    else if (arg <= 0xff) {
      this.byte(m | 24);
      this.byte(arg);
    } else if (arg <= 0xffff) {
      this.byte(m | 25);
      this.u16(arg);
    } else if (arg <= 0xffffffff) {
      this.byte(m | 26);
      this.u32(arg);
    } else {
      this.byte(m | 27);
      this.u64(BigInt(arg));
    }
  }
  result(): Uint8Array {
    return this.buf.slice(0, this.len);
  }
}

// The half-precision bits of `v` when a half holds it exactly, else null.
export function halfBits(v: number): number | null {
  if (Number.isNaN(v)) return 0x7e00;
  const sign = v < 0 || Object.is(v, -0) ? 0x8000 : 0;
  const a = Math.abs(v);
  if (a === 0) return sign;
  if (a === Infinity) return sign | 0x7c00;
  // Subnormal halves are the multiples of 2^-24 below 2^-14.
  if (a < 2 ** -14) {
    const units = a * 2 ** 24;
    return Number.isInteger(units) ? sign | units : null;
  }
  if (a >= 65520) return null;
  const exp = Math.floor(Math.log2(a));
  // log2 may round at the edges; settle the exponent exactly.
  const e = 2 ** exp > a ? exp - 1 : 2 ** (exp + 1) <= a ? exp + 1 : exp;
  if (e > 15) return null;
  const mant = (a / 2 ** e - 1) * 1024;
  if (!Number.isInteger(mant)) return null;
  return sign | ((e + 15) << 10) | mant;
}

function encodeFloat(w: Writer, v: number) {
  const half = halfBits(v);
  if (half !== null) {
    w.byte(0xf9);
    w.u16(half);
  } else if (Math.fround(v) === v) {
    w.byte(0xfa);
    w.f32(v);
  } else {
    w.byte(0xfb);
    w.f64(v);
  }
}

function encodeInteger(w: Writer, v: bigint) {
  if (v >= 0n) {
    if (v <= MAX_U64) return w.head(0, v);
    w.head(6, 2);
  } else {
    const n = -1n - v;
    if (n <= MAX_U64) return w.head(1, n);
    w.head(6, 3);
    v = n;
  }
  // Bignum: the magnitude as big-endian bytes.
  let hex = v.toString(16);
  if (hex.length % 2) hex = "0" + hex;
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  w.head(2, bytes.length);
  w.bytes(bytes);
}

function encodeItem(w: Writer, v: unknown, depth: number) {
  if (depth > 512) throw new CborError("value nested too deeply");
  switch (typeof v) {
    case "number":
      if (Number.isInteger(v) && !Object.is(v, -0) && Math.abs(v) <= Number(MAX_U64)) {
        if (v >= 0) w.head(0, v);
        else encodeInteger(w, BigInt(v));
      } else {
        encodeFloat(w, v);
      }
      return;
    case "bigint":
      return encodeInteger(w, v);
    case "string": {
      const b = textEncoder.encode(v);
      w.head(3, b.length);
      w.bytes(b);
      return;
    }
    case "boolean":
      w.byte(v ? 0xf5 : 0xf4);
      return;
    case "undefined":
      w.byte(0xf7);
      return;
    case "object":
      break;
    default:
      throw new CborError(`cannot encode a ${typeof v}`);
  }
  if (v === null) return w.byte(0xf6);
  if (v instanceof Uint8Array) {
    w.head(2, v.length);
    w.bytes(v);
    return;
  }
  if (ArrayBuffer.isView(v)) {
    const b = new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    w.head(2, b.length);
    w.bytes(b);
    return;
  }
  if (v instanceof ArrayBuffer) {
    w.head(2, v.byteLength);
    w.bytes(new Uint8Array(v));
    return;
  }
  if (Array.isArray(v)) {
    w.head(4, v.length);
    for (const item of v) encodeItem(w, item, depth + 1);
    return;
  }
  if (v instanceof Tagged) {
    w.head(6, v.tag);
    encodeItem(w, v.value, depth + 1);
    return;
  }
  if (v instanceof Simple) {
    if (v.value < 24) w.byte(0xe0 | v.value);
    else {
      w.byte(0xf8);
      w.byte(v.value);
    }
    return;
  }
  if (hasCborBytes(v)) return encodeItem(w, v.cborBytes(), depth + 1);
  if (v instanceof Map) {
    w.head(5, v.size);
    for (const [k, item] of v) {
      encodeItem(w, k, depth + 1);
      encodeItem(w, item, depth + 1);
    }
    return;
  }
  const keys = Object.keys(v);
  w.head(5, keys.length);
  for (const k of keys) {
    encodeItem(w, k, depth + 1);
    encodeItem(w, (v as Record<string, unknown>)[k], depth + 1);
  }
}

export function encode(value: unknown): Uint8Array {
  const w = new Writer();
  encodeItem(w, value, 0);
  return w.result();
}

function halfToNumber(bits: number): number {
  const sign = bits & 0x8000 ? -1 : 1;
  const exp = (bits >> 10) & 0x1f;
  const mant = bits & 0x3ff;
  if (exp === 0) return sign * mant * 2 ** -24;
  if (exp === 31) return mant ? NaN : sign * Infinity;
  return sign * (1 + mant / 1024) * 2 ** (exp - 15);
}

class Reader {
  pos = 0;
  private view: DataView;
  constructor(private readonly buf: Uint8Array) {
    this.view = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  }
  need(n: number) {
    if (this.pos + n > this.buf.length) throw new CborError("unexpected end of input");
  }
  byte(): number {
    this.need(1);
    return this.buf[this.pos++];
  }
  take(n: number): Uint8Array {
    this.need(n);
    const out = this.buf.slice(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }
  // The argument of a head with additional info `info`; null for an
  // indefinite length (31).
  arg(info: number): number | bigint | null {
    if (info < 24) return info;
    switch (info) {
      case 24:
        return this.byte();
      case 25: {
        this.need(2);
        const v = this.view.getUint16(this.pos);
        this.pos += 2;
        return v;
      }
      case 26: {
        this.need(4);
        const v = this.view.getUint32(this.pos);
        this.pos += 4;
        return v;
      }
      case 27: {
        this.need(8);
        const v = this.view.getBigUint64(this.pos);
        this.pos += 8;
        return v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
      }
      case 31:
        return null;
      default:
        throw new CborError(`reserved additional information ${info}`);
    }
  }
  length(info: number): number | null {
    const n = this.arg(info);
    if (n === null) return null;
    if (typeof n === "bigint" || n > this.buf.length - this.pos) throw new CborError("length exceeds input");
    return n;
  }
  f16(): number {
    this.need(2);
    const v = halfToNumber(this.view.getUint16(this.pos));
    this.pos += 2;
    return v;
  }
  f32(): number {
    this.need(4);
    const v = this.view.getFloat32(this.pos);
    this.pos += 4;
    return v;
  }
  f64(): number {
    this.need(8);
    const v = this.view.getFloat64(this.pos);
    this.pos += 8;
    return v;
  }
  atBreak(): boolean {
    this.need(1);
    if (this.buf[this.pos] !== 0xff) return false;
    this.pos++;
    return true;
  }
}

function bigFromBytes(b: Uint8Array): bigint {
  let v = 0n;
  for (const x of b) v = (v << 8n) | BigInt(x);
  return v;
}

function chunks(r: Reader, major: number): Uint8Array[] {
  const parts: Uint8Array[] = [];
  while (!r.atBreak()) {
    const ib = r.byte();
    if (ib >> 5 !== major || (ib & 31) === 31) throw new CborError("bad chunk in an indefinite string");
    parts.push(r.take(r.length(ib & 31)!));
  }
  return parts;
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function setKey(obj: Record<string, unknown>, key: string, value: unknown) {
  // A key such as "__proto__" becomes an own entry, never the prototype.
  Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
}

function decodeItem(r: Reader, depth: number): unknown {
  if (depth > 512) throw new CborError("nested too deeply");
  const ib = r.byte();
  const major = ib >> 5;
  const info = ib & 31;
  switch (major) {
    case 0: {
      const v = r.arg(info);
      if (v === null) throw new CborError("indefinite integer");
      return v;
    }
    case 1: {
      const v = r.arg(info);
      if (v === null) throw new CborError("indefinite integer");
      if (typeof v === "number") return -1 - v;
      const n = -1n - v;
      return n >= BigInt(Number.MIN_SAFE_INTEGER) ? Number(n) : n;
    }
    case 2: {
      const n = r.length(info);
      return n === null ? concat(chunks(r, 2)) : r.take(n);
    }
    case 3: {
      const n = r.length(info);
      const b = n === null ? concat(chunks(r, 3)) : r.take(n);
      try {
        return textDecoder.decode(b);
      } catch {
        throw new CborError("text string is not UTF-8");
      }
    }
    case 4: {
      const n = r.length(info);
      const out: unknown[] = [];
      if (n === null) {
        while (!r.atBreak()) out.push(decodeItem(r, depth + 1));
      } else {
        for (let i = 0; i < n; i++) out.push(decodeItem(r, depth + 1));
      }
      return out;
    }
    case 5: {
      const n = r.length(info);
      const entries: [unknown, unknown][] = [];
      const more = (i: number) => (n === null ? !r.atBreak() : i < n);
      for (let i = 0; more(i); i++) {
        const k = decodeItem(r, depth + 1);
        entries.push([k, decodeItem(r, depth + 1)]);
      }
      // Text keys give a plain object (what the screens read); any other
      // key keeps the whole map as a Map.
      if (entries.every(([k]) => typeof k === "string")) {
        const obj: Record<string, unknown> = {};
        for (const [k, v] of entries) setKey(obj, k as string, v);
        return obj;
      }
      return new Map(entries);
    }
    case 6: {
      const tag = r.arg(info);
      if (tag === null) throw new CborError("indefinite tag");
      const value = decodeItem(r, depth + 1);
      if ((tag === 2 || tag === 3) && value instanceof Uint8Array) {
        const n = bigFromBytes(value);
        const v = tag === 2 ? n : -1n - n;
        return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
      }
      return new Tagged(tag, value);
    }
    default: {
      switch (info) {
        case 20:
          return false;
        case 21:
          return true;
        case 22:
          return null;
        case 23:
          return undefined;
        case 24: {
          const v = r.byte();
          // Values with a one-byte form never take two; 24 to 31 are read
          // as the RFC's examples give them.
          if (v < 24) throw new CborError("simple value in two bytes with a one-byte form");
          return new Simple(v);
        }
        case 25:
          return r.f16();
        case 26:
          return r.f32();
        case 27:
          return r.f64();
        case 31:
          // Breaks are consumed by the indefinite-length loops; one seen
          // here stands where an item should.
          throw new CborError("unexpected break");
        default:
          if (info < 20) return new Simple(info);
          throw new CborError(`reserved additional information ${info}`);
      }
    }
  }
}

// Decodes exactly one item that fills `bytes`.
export function decode(bytes: Uint8Array | ArrayBuffer): unknown {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const r = new Reader(b);
  const v = decodeItem(r, 0);
  if (r.pos !== b.length) throw new CborError("bytes left after the item");
  return v;
}
