// The workspace screens' decisions over the write map the backend serves
// for "workspace": who may act, the rules editor's switches, ownership and
// the always-on order.
import { describe, expect, it } from "vitest";
import { actorIn, allows, alwaysOnOf, alwaysOnValue, childRule, fieldRule, moved, ownerOf, rulesWith, switchesOf, transferred, wsMembers } from "../../src/workspaces/data";
import { Hash } from "../../src/bridge/hash";

// The workspace type's write map as schema.writeRules answers it.
const SCHEMA = {
  $delete: ["^uid", { role: "admin" }],
  $child: {
    discussion: { $create: [{ role: "owner" }, { role: "admin" }, { role: "member" }], $delete: ["uid", "^uid", { role: "owner" }, { role: "admin" }], "*": "uid", members: { allow: { role: "admin" } } },
  },
  "*": ["^uid", { role: "admin" }],
  members: { allow: { role: "admin" }, add: { role: "admin" }, remove: { role: "admin" } },
  uid: "uid",
  write: ["uid", { role: "owner" }],
};

const A = "aa".repeat(32);
const B = "bb".repeat(32);
const C = "cc".repeat(32);
const ws = (members: [string, string][]) => ({ uid: Hash.fromHex(A), members: members.map(([u, role]) => ({ userId: Hash.fromHex(u), role })) });

describe("who may act", () => {
  const doc = ws([
    [A, "admin"],
    [B, "owner"],
    [C, "member"],
  ]);
  it.each([
    ["the creator rewrites the rules", A, fieldRule(SCHEMA, "write"), true],
    ["an owner member rewrites the rules", B, fieldRule(SCHEMA, "write"), true],
    ["a member may not rewrite the rules", C, fieldRule(SCHEMA, "write"), false],
    ["an admin renames (the '*' rule)", A, fieldRule(SCHEMA, "name"), true],
    ["an owner is no admin: roles match exactly", B, fieldRule(SCHEMA, "name"), false],
    ["a declaration's allow is read", A, fieldRule(SCHEMA, "members"), true],
    ["'^uid' never holds without a parent", C, "^uid", false],
    ["a member starts a discussion inside", C, childRule(SCHEMA, "discussion", "$create"), true],
    ["an unknown form allows nobody", A, { something: 1 }, false],
  ])("%s", (_, who, rule, want) => {
    expect(allows(rule, actorIn(doc, who))).toBe(want);
  });
});

describe("the rules editor", () => {
  it("reads the switches, takes grants away and gives them back in the schema's form", () => {
    expect(switchesOf(SCHEMA)).toEqual({ adminsEditDetails: true, membersManageDiscussions: true });
    const off = rulesWith(SCHEMA, SCHEMA, { adminsEditDetails: false, membersManageDiscussions: false });
    expect(off["*"]).toEqual(["^uid"]);
    expect(childRule(off, "discussion", "$create")).toEqual([{ role: "owner" }, { role: "admin" }]);
    // Everything else stays as it was.
    expect(off.write).toEqual(SCHEMA.write);
    expect(childRule(off, "discussion", "$delete")).toEqual(SCHEMA.$child.discussion.$delete);
    expect(switchesOf(off)).toEqual({ adminsEditDetails: false, membersManageDiscussions: false });
    expect(rulesWith(off, SCHEMA, { adminsEditDetails: true, membersManageDiscussions: true })).toEqual({ ...SCHEMA, "*": SCHEMA["*"], $child: { discussion: { ...SCHEMA.$child.discussion } } });
  });

  it("grants nothing the schema does not", () => {
    const narrow = { ...SCHEMA, "*": ["^uid"], $child: { discussion: { $create: [{ role: "admin" }] } } };
    const out = rulesWith(narrow, narrow, { adminsEditDetails: true, membersManageDiscussions: true });
    expect(out["*"]).toEqual(["^uid"]);
    expect(childRule(out, "discussion", "$create")).toEqual([{ role: "admin" }]);
  });
});

describe("ownership and the always-on list", () => {
  it("moves the owner's role and keeps the old owner an admin", () => {
    const doc = ws([
      [A, "owner"],
      [B, "admin"],
      [C, "member"],
    ]);
    expect(ownerOf(doc)).toBe(A);
    expect(transferred(wsMembers(doc), C)).toEqual([
      { uid: A, role: "admin" },
      { uid: B, role: "admin" },
      { uid: C, role: "owner" },
    ]);
    // Without an owner member, the creator is the owner.
    expect(ownerOf(ws([[B, "admin"]]))).toBe(A);
  });

  it("keeps devices of any id length and reorders them", () => {
    const devices = [
      { uid: A, hid: "01".repeat(16), sid: "02".repeat(8) },
      { uid: A, hid: "03".repeat(16), sid: "02".repeat(8) },
    ];
    const back = alwaysOnOf({ alwaysOn: alwaysOnValue(devices) });
    expect(back).toEqual(devices);
    expect(moved(devices, 1, 0).map((d) => d.hid)).toEqual(["03".repeat(16), "01".repeat(16)]);
    expect(moved(devices, 2, 0)).toBe(devices);
  });
});
