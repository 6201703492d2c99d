// The codec against exact bytes: the encoder's preferred serialization and
// the decoder on the RFC's own examples.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { CborError, Simple, Tagged, decode, encode } from "../../src/bridge/cbor";
import { Hash } from "../../src/bridge/hash";
import { fromWire, toWire } from "../../src/bridge/transforms";

const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
const bytes = (h: string) => new Uint8Array(Buffer.from(h, "hex"));

describe("encoder bytes", () => {
  const cases: [string, unknown, string][] = [
    ["0", 0, "00"],
    ["23, the last one-byte head", 23, "17"],
    ["24, the first 1-byte argument", 24, "1818"],
    ["255", 255, "18ff"],
    ["256, the first 2-byte argument", 256, "190100"],
    ["65535", 65535, "19ffff"],
    ["65536, the first 4-byte argument", 65536, "1a00010000"],
    ["2^32-1", 4294967295, "1affffffff"],
    ["2^32, the first 8-byte argument", 4294967296, "1b0000000100000000"],
    ["2^53-1", Number.MAX_SAFE_INTEGER, "1b001fffffffffffff"],
    ["2^64-1 as a bigint", (1n << 64n) - 1n, "1bffffffffffffffff"],
    ["2^64 as a bignum", 1n << 64n, "c249010000000000000000"],
    ["-1", -1, "20"],
    ["-24", -24, "37"],
    ["-25", -25, "3818"],
    ["-256", -256, "38ff"],
    ["-257", -257, "390100"],
    ["-65537", -65537, "3a00010000"],
    ["-2^32-1", -4294967297, "3b0000000100000000"],
    ["-2^64 as a bigint", -(1n << 64n), "3bffffffffffffffff"],
    ["0.5 as half", 0.5, "f93800"],
    ["-0 as half", -0, "f98000"],
    ["1.5 as half", 1.5, "f93e00"],
    ["65504.0 is an integer in JavaScript", 65504, "19ffe0"],
    ["65504.5 needs single", 65504.5, "fa477fe080"],
    ["2^-24, the smallest half", 2 ** -24, "f90001"],
    ["2^-14, the smallest normal half", 2 ** -14, "f90400"],
    ["2^-25 needs single", 2 ** -25, "fa33000000"],
    ["1.0009765625 = 1 + 2^-10, half", 1.0009765625, "f93c01"],
    ["1 + 2^-11 needs single", 1 + 2 ** -11, "fa3f801000"],
    ["100000.5 as single", 100000.5, "fa47c35040"],
    ["3.4028234663852886e38, the largest single", 3.4028234663852886e38, "fa7f7fffff"],
    ["0.1 needs double", 0.1, "fb3fb999999999999a"],
    ["1e300 as double", 1e300, "fb7e37e43c8800759c"],
    ["1.1 as double", 1.1, "fb3ff199999999999a"],
    ["NaN as half 7e00", NaN, "f97e00"],
    ["Infinity", Infinity, "f97c00"],
    ["-Infinity", -Infinity, "f9fc00"],
    ["false", false, "f4"],
    ["true", true, "f5"],
    ["null", null, "f6"],
    ["undefined", undefined, "f7"],
    ["empty text", "", "60"],
    ["text in UTF-8", "\u00fc", "62c3bc"],
    ["24-character text", "a".repeat(24), "7818" + "61".repeat(24)],
    ["byte array as byte string", new Uint8Array([1, 2, 3, 4]), "4401020304"],
    ["empty byte array", new Uint8Array(0), "40"],
    ["hash object as its bytes", new Hash(new Uint8Array(32).fill(0xab)), "5820" + "ab".repeat(32)],
    ["array", [1, [2, 3], [4, 5]], "8301820203820405"],
    ["25-element array", Array.from({ length: 25 }, (_, i) => i + 1), "9819" + Array.from({ length: 23 }, (_, i) => (i + 1).toString(16).padStart(2, "0")).join("") + "18181819"],
    ["map keys in insertion order", { b: 1, a: 2, aa: 3 }, "a3616201616102626161" + "03"],
    [
      "nested maps keep insertion order",
      { op: "x", args: [{ z: 1, y: { q: true, p: null } }], id: 1 },
      "a3626f7061786461726773" + "81" + "a2617a01" + "6179" + "a26171f56170f6" + "626964" + "01",
    ],
    ["a Map with non-text keys", new Map<unknown, unknown>([[1, 2], [3, 4]]), "a201020304"],
    ["a tag", new Tagged(1, 1363896240), "c11a514b67b0"],
    ["a simple value", new Simple(16), "f0"],
  ];
  it.each(cases)("%s", (_name, value, expected) => {
    expect(hex(encode(value))).toBe(expected);
  });

  it("refuses what CBOR has no form for", () => {
    expect(() => encode(() => 1)).toThrow(CborError);
    expect(() => encode(Symbol("s"))).toThrow(CborError);
  });
});

type Example = { hex: string; roundtrip: boolean; decoded?: unknown; diagnostic?: string };
const examples: Example[] = JSON.parse(
  readFileSync(fileURLToPath(new URL("../../../testdata/cbor/appendix_a.json", import.meta.url)), "utf8"),
);

// The decoded value in the examples' JSON terms: big integers as numbers,
// byte strings as arrays of numbers.
function plain(v: unknown): unknown {
  if (typeof v === "bigint") return Number(v);
  if (v instanceof Uint8Array) return Array.from(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v instanceof Map) return new Map(Array.from(v, ([k, x]) => [plain(k), plain(x)]));
  if (v && typeof v === "object" && !(v instanceof Tagged) && !(v instanceof Simple)) {
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  }
  return v;
}

// Diagnostic notation for the examples that carry no JSON value.
function diagnostic(v: unknown): string {
  if (v === undefined) return "undefined";
  if (typeof v === "number") {
    if (Number.isNaN(v)) return "NaN";
    if (v === Infinity) return "Infinity";
    if (v === -Infinity) return "-Infinity";
    return String(v);
  }
  if (typeof v === "string") return JSON.stringify(v);
  if (v instanceof Uint8Array) return `h'${hex(v)}'`;
  if (v instanceof Simple) return `simple(${v.value})`;
  if (v instanceof Tagged) return `${v.tag}(${diagnostic(v.value)})`;
  if (v instanceof Map) return `{${Array.from(v, ([k, x]) => `${diagnostic(k)}: ${diagnostic(x)}`).join(", ")}}`;
  return JSON.stringify(v);
}

describe("decoder on the RFC 8949 examples", () => {
  it("reads all of them", () => expect(examples.length).toBeGreaterThan(80));

  it.each(examples)("$hex", (e) => {
    const v = decode(bytes(e.hex));
    if ("decoded" in e) {
      if (typeof e.decoded === "number" && typeof v === "number" && !Number.isInteger(e.decoded)) {
        expect(v).toBeCloseTo(e.decoded, 10);
      } else {
        expect(plain(v)).toEqual(e.decoded);
      }
    } else if (e.diagnostic === "(_ h'0102', h'030405')") {
      expect(hex(v as Uint8Array)).toBe("0102030405");
    } else {
      expect(diagnostic(v)).toBe(e.diagnostic);
    }
    // What the RFC calls preferred comes back byte for byte, but for two
    // forms JavaScript cannot keep apart: bignums that come back as plain
    // integers, and floats with integral values (1.0 is the number 1).
    const integralFloat = /^f[9ab]/.test(e.hex) && Number.isInteger(v);
    if (e.roundtrip && !/^c[23]/.test(e.hex) && !integralFloat) expect(hex(encode(v))).toBe(e.hex);
  });
});

describe("decoder on malformed input", () => {
  const bad: [string, string][] = [
    ["nothing", ""],
    ["a cut head", "19ff"],
    ["a cut byte string", "4401"],
    ["bytes after the item", "0000"],
    ["reserved additional information", "1c"],
    ["a lone break", "ff"],
    ["a break inside a definite array", "82ff01"],
    ["an unterminated indefinite array", "9f01"],
    ["a text chunk inside indefinite bytes", "5f6161ff"],
    ["text that is not UTF-8", "62c328"],
    ["a length beyond the input", "5bffffffffffffffff"],
    ["a two-byte simple value with a one-byte form", "f810"],
  ];
  it.each(bad)("%s", (_name, h) => {
    expect(() => decode(bytes(h))).toThrow(CborError);
  });

  it("keeps a __proto__ key as an entry of its own", () => {
    const v = decode(encode({ ["__proto__"]: 1 } as Record<string, unknown>)) as Record<string, unknown>;
    expect(Object.getPrototypeOf(v)).toBe(Object.prototype);
    expect(Object.keys(v)).toEqual(["__proto__"]);
  });
});

describe("transforms", () => {
  const h32 = (b: number) => new Uint8Array(32).fill(b);

  it("outgoing: hashes become bytes, undefined members vanish, byte arrays stay", () => {
    const hash = new Hash(h32(7));
    const raw = new Uint8Array([1, 2]);
    const wire = toWire([{ a: hash, skip: undefined, b: [hash, raw], c: { d: undefined, e: 0 } }, undefined]);
    expect(wire).toEqual([{ a: h32(7), b: [h32(7), raw], c: { e: 0 } }, undefined]);
    expect(hex(encode(wire))).toBe("82a3" + "6161" + "5820" + "07".repeat(32) + "6162" + "82" + "5820" + "07".repeat(32) + "420102" + "6163" + "a1616500" + "f7");
  });

  it("incoming: exactly 32 bytes, anywhere, become a hash object; 31 and 33 stay bytes", () => {
    const data = fromWire(decode(encode({ h: h32(1), l: [h32(2), { deep: h32(3) }], s: new Uint8Array(31), t: new Uint8Array(33) }))) as Record<string, unknown>;
    expect(data.h).toBeInstanceOf(Hash);
    expect(String(data.h)).toBe("01".repeat(32));
    const l = data.l as [Hash, { deep: Hash }];
    expect(l[0].hex).toBe("02".repeat(32));
    expect(l[1].deep.hex).toBe("03".repeat(32));
    expect(data.s).toBeInstanceOf(Uint8Array);
    expect((data.s as Uint8Array).length).toBe(31);
    expect((data.t as Uint8Array).length).toBe(33);
    expect(JSON.stringify({ h: data.h })).toBe(`{"h":"${"01".repeat(32)}"}`);
  });

  it("a hash round-trips through both transforms unchanged", () => {
    const hash = Hash.fromHex("AB".repeat(32));
    expect(hash.hex).toBe("ab".repeat(32));
    const back = fromWire(decode(encode(toWire({ hash })))) as { hash: Hash };
    expect(back.hash.equals(hash)).toBe(true);
  });
});
