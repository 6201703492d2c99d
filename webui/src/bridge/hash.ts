import type { HasCborBytes } from "./cbor";

// A 32-byte identifier (document hash, user id, host id). Its text and JSON
// form is 64 lower-case hexadecimal digits; on the wire it is its bytes.
export class Hash implements HasCborBytes {
  readonly bytes: Uint8Array;
  private hexText?: string;

  constructor(bytes: Uint8Array) {
    if (bytes.length !== 32) throw new Error(`a hash holds 32 bytes, not ${bytes.length}`);
    this.bytes = bytes;
  }

  static fromHex(text: string): Hash {
    if (!/^[0-9a-fA-F]{64}$/.test(text)) throw new Error("a hash is 64 hexadecimal digits");
    const bytes = new Uint8Array(32);
    for (let i = 0; i < 32; i++) bytes[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
    return new Hash(bytes);
  }

  get hex(): string {
    this.hexText ??= toHex(this.bytes);
    return this.hexText;
  }
  toString(): string {
    return this.hex;
  }
  toJSON(): string {
    return this.hex;
  }
  equals(other: Hash): boolean {
    return this.hex === other.hex;
  }
  cborBytes(): Uint8Array {
    return this.bytes;
  }
}

export function toHex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

// The hex text of a hash object, of 32 raw bytes or of a hex text as given.
export function hexOf(v: unknown): string | undefined {
  if (v instanceof Hash) return v.hex;
  if (v instanceof Uint8Array) return toHex(v);
  if (typeof v === "string") return v.toLowerCase();
  return undefined;
}
