// A discussion's comments as shown when a fresh newest page arrives over
// earlier pages: none skipped, none twice, oldest first.
import { describe, expect, it } from "vitest";
import { Hash } from "../../src/bridge/hash";
import { withNewest, type Row } from "../../src/discussions/data";

// Comments named by a letter, made at the given millisecond.
const c = (name: string, at: number): Row => ({ hash: Hash.fromHex(name.charCodeAt(0).toString(16).padStart(64, "0")), comment: name, createdAt: at });
const names = (rows: Row[]) => rows.map((r) => r.comment).join("");

describe("a fresh newest page over the comments shown", () => {
  const cases: { name: string; shown: Row[]; page: Row[]; want: string }[] = [
    { name: "earlier pages stay before it", shown: [c("a", 1), c("b", 2), c("c", 3)], page: [c("c", 3), c("d", 4)], want: "abcd" },
    { name: "a new comment joins at the end", shown: [c("a", 1), c("b", 2)], page: [c("b", 2), c("n", 9)], want: "abn" },
    // The page's limit cut a millisecond in two: the others of it stay.
    { name: "those of the page's oldest millisecond it left out stay", shown: [c("a", 1), c("b", 5), c("c", 5), c("d", 6)], page: [c("c", 5), c("d", 6), c("n", 9)], want: "abcdn" },
    { name: "one shown and in the page is there once", shown: [c("b", 5), c("c", 5)], page: [c("b", 5), c("c", 5)], want: "bc" },
    { name: "what the page now holds newer than it replaces the shown", shown: [c("a", 1), c("x", 7)], page: [c("b", 5), c("n", 9)], want: "abn" },
  ];
  it.each(cases)("$name", ({ shown, page, want }) => {
    expect(names(withNewest(shown, page))).toBe(want);
  });
});
