// A membership edit shares the document with its members as they become:
// every member named in share.users (sync hands a tree to those it names),
// a removed one no longer, and the rest of the share left as it is.
import { describe, expect, it } from "vitest";
import { membershipUpdate } from "../../src/discussions/members";

const A = "aa".repeat(32);
const B = "bb".repeat(32);
const C = "cc".repeat(32);

describe("membershipUpdate", () => {
  it.each([
    ["a member added is shared with", [A, B], [A, B]],
    ["a member removed is no longer", [A], [A]],
    ["duplicates name one reader", [A, B, B], [A, B]],
    ["no members share with nobody", [], []],
  ])("%s", (_name, uids, readers) => {
    const members = uids.map((u) => ({ userId: u, role: "member" }));
    const update = membershipUpdate(uids, members);
    expect(Object.keys(update)).toEqual(["members", "share.users"]);
    expect(update.members).toBe(members);
    expect(Object.keys(update["share.users"] as object).sort()).toEqual(readers);
    for (const v of Object.values(update["share.users"] as object)) expect(v).toEqual({});
  });

  it("sets share.users alone, so a public or parent's share stays", () => {
    const update = membershipUpdate([C], []);
    expect(update).not.toHaveProperty("share");
  });
});
