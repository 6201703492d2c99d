import { describe, expect, it } from "vitest";
import { clock, plain, searchable, tagsOf, withPublic } from "../../src/channels/text";

describe("channel and discover texts", () => {
  it("clock: minutes and seconds, hours from an hour, nothing below zero", () => {
    const cases: [number, string][] = [
      [0, "0:00"],
      [42.9, "0:42"],
      [61, "1:01"],
      [3599, "59:59"],
      [3600, "1:00:00"],
      [7322, "2:02:02"],
      [-5, "0:00"],
      [Number.NaN, "0:00"],
    ];
    for (const [seconds, want] of cases) expect(clock(seconds), String(seconds)).toBe(want);
  });

  it("plain: one line of peer markdown without its marks, links as their text, pictures gone", () => {
    const cases: [string, string][] = [
      ["Desserts, **slowly**", "Desserts, slowly"],
      ["# Title\n\n> quoted _word_", "Title quoted word"],
      ["see [the site](https://example.org/a) and ![x](ostrel://image/ab/720p) `code`", "see the site and code"],
      ["<b>tags stay text</b>", "<b>tags stay text</b>"],
    ];
    for (const [md, want] of cases) expect(plain(md), md).toBe(want);
  });

  it("tags: split at commas, trimmed, each once in order", () => {
    expect(tagsOf("dessert, french ,, dessert,  ")).toEqual(["dessert", "french"]);
    expect(tagsOf(" , ")).toEqual([]);
  });

  it("a query looks for something only with a letter or digit of any script", () => {
    const cases: [string, boolean][] = [
      ["", false],
      ["   ", false],
      ["?!… --", false],
      ["😀 ✨", false],
      ["__", false],
      ["crème", true],
      ["é", true],
      ["42", true],
      ["日本", true],
      ["Ⅻ", true],
    ];
    for (const [query, want] of cases) expect(searchable(query), query).toBe(want);
  });

  it("a share map made public or private keeps its other entries and is never left out", () => {
    expect(withPublic(undefined, true)).toEqual({ public: true });
    expect(withPublic({ public: true }, false)).toEqual({});
    expect(withPublic({ public: false, users: { ab: 1 } }, true)).toEqual({ users: { ab: 1 }, public: true });
    expect(withPublic({ ref: "parent", public: true }, false)).toEqual({ ref: "parent" });
  });
});
