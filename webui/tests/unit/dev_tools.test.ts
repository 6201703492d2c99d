import { describe, expect, it } from "vitest";
import { Hash } from "../../src/bridge/hash";
import { fieldRows, hashOf, jsonText, temporalTables } from "../../src/views/settings/dev_tools";

describe("developer views", () => {
  it("flattens a fields view: sub-fields and item properties below their field, one level deeper", () => {
    const rows = fieldRows({
      name: { type: "string", required: true },
      owner: { type: "uid", required: false, refDoc: "profile" },
      settings: { type: "object", required: false, properties: { mode: { type: "enum", required: false, values: ["a", "b"] } } },
      members: { type: "array", required: false, items: { type: "object", properties: { userId: { type: "uid", required: true } } } },
      tags: { type: "array", required: false, items: { type: "string" } },
      broken: "not a view",
    });
    expect(rows.map((r) => [r.path, r.depth, r.type, r.required])).toEqual([
      ["name", 0, "string", true],
      ["owner", 0, "uid", false],
      ["settings", 0, "object", false],
      ["settings.mode", 1, "enum", false],
      ["members", 0, "array", false],
      ["members[].userId", 1, "uid", true],
      ["tags", 0, "array", false],
    ]);
    expect(rows[1].refDoc).toBe("profile");
    expect(rows[3].values).toEqual(["a", "b"]);
  });

  it("names each temporal table once, and none for a type without", () => {
    expect(temporalTables({ fields: { a: { temporal: { table: "members", key: "uid" } }, b: {}, c: { temporal: { table: "members" } } } })).toEqual(["members"]);
    expect(temporalTables(undefined)).toEqual([]);
  });

  it("shows hashes as hex, bytes as 0x hex (long ones cut), maps with any key", () => {
    const h = Hash.fromHex("ab".repeat(32));
    const text = jsonText({ h, b: new Uint8Array([1, 2]), long: new Uint8Array(100), m: new Map<unknown, unknown>([["k", 1], [2, "two"]]), gone: undefined });
    const back = JSON.parse(text);
    expect(back.h).toBe("ab".repeat(32));
    expect(back.b).toBe("0x0102");
    expect(back.long).toMatch(/^0x(00){64}… \(100 bytes\)$/);
    expect(back.m).toEqual({ k: 1, "2": "two" });
    expect("gone" in back).toBe(false);
  });

  it("takes a typed hash in either case with spaces around, nothing else", () => {
    expect(hashOf(`  ${"AB".repeat(32)} `)?.hex).toBe("ab".repeat(32));
    for (const bad of ["", "ab".repeat(31), "zz".repeat(32), "ab".repeat(33)]) expect(hashOf(bad)).toBeUndefined();
  });
});
