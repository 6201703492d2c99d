// The page's formatter on the vectors it shares with the backend's, the
// fallback along the chain, and the catalogues of the families the frame
// uses.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { formatNumber, parse, render, type ArgValue } from "../../src/i18n/format";
import { pluralCategory } from "../../src/i18n/plural";
import { fallbackChain, Translator } from "../../src/i18n/translator";
import { CATALOGUES } from "../../src/i18n/catalogues";

const here = path.dirname(fileURLToPath(import.meta.url));
const vectors = JSON.parse(readFileSync(path.resolve(here, "../../../i18n/tests/data/format_vectors.json"), "utf8"));

describe("the shared vectors", () => {
  it.each(vectors.parseErrors as [string, string, string][])("%s fails with its text", (_name, message, error) => {
    expect(() => parse(message)).toThrow(error);
    try {
      parse(message);
    } catch (e) {
      expect((e as Error).message).toBe(error);
    }
  });

  it.each(vectors.render as [string, string, [string, ArgValue][], string, string][])("%s renders", (_name, message, args, id, want) => {
    expect(render(parse(message), args, id)).toBe(want);
  });

  it("plural categories", () => {
    const got = (vectors.plural as [string, number, string][]).map(([lang, x]) => [lang, x, pluralCategory(lang, x)]);
    expect(got).toEqual(vectors.plural);
  });

  it("fallback chains", () => {
    const got = (vectors.fallback as [string, string[], string[]][]).map(([tag, available]) => [tag, available, fallbackChain(tag, available)]);
    expect(got).toEqual(vectors.fallback);
  });
});

describe("numbers and nesting", () => {
  it("formats the shortest text without an exponent", () => {
    expect([1, 2.5, -1, 0.1, 1 / 3, 1e21, 1e-7, -0, 9007199254740993, Infinity, NaN, 1e23].map(formatNumber)).toEqual([
      "1", "2.5", "-1", "0.1", "0.3333333333333333", "1000000000000000000000", "0.0000001", "0", "9007199254740992", "inf", "NaN",
      "100000000000000000000000",
    ]);
  });

  it("caps nesting at 256 levels with the backend's text", () => {
    const nested = (n: number) => "{n,select,other{".repeat(n) + "x" + "}}".repeat(n);
    expect(render(parse(nested(256)), {}, "en")).toBe("x");
    expect(() => parse(nested(257))).toThrow("cases nested deeper than 256 levels at 4106");
  });
});

describe("translator", () => {
  const cats = { en: { a: "A {n, plural, one {# thing} other {# things}}", only: "English only", broken: "{x, plural, one {y}}" }, fi: { a: "A {n, plural, one {# asia} other {# asiaa}}" } };

  it("follows the chain: Finnish first, English for a key Finnish lacks, the key when none has it", () => {
    const fi = new Translator("fi_FI", cats);
    expect(fi.language).toBe("fi");
    expect(fi.t("a", { n: 2 })).toBe("A 2 asiaa");
    expect(fi.t("only")).toBe("English only");
    expect(fi.t("missing.key")).toBe("missing.key");
    expect(fi.t("broken")).toBe("{x, plural, one {y}}");
    expect(new Translator("sv", cats).t("a", { n: 1 })).toBe("A 1 thing");
  });

  it("the pseudo-locale shows the English texts marked", () => {
    const pseudo = new Translator("en", cats, (text) => `⟦${text}⟧`);
    expect(pseudo.t("a", { n: 2 })).toBe("⟦A 2 things⟧");
    expect(pseudo.t("missing.key")).toBe("missing.key");
  });

  it("the real catalogues: the frame's families are in both languages, none empty", () => {
    const families = ["splash", "topbar", "connectionBanner", "syncStatus", "toast", "identitySelector", "gettingStarted", "profile", "schemaForm", "common", "dialog", "nav", "app", "time"];
    for (const family of families) {
      const en = Object.keys(CATALOGUES.en).filter((k) => k.startsWith(`${family}.`));
      expect(en.length, family).toBeGreaterThan(0);
      for (const k of en) {
        expect(CATALOGUES.en[k], k).not.toBe("");
        expect(CATALOGUES.fi[k], k).toBeTruthy();
      }
    }
    const fi = new Translator("fi", CATALOGUES);
    expect(fi.t("syncStatus.peersOnline", { count: 3 })).toBe("3 laitetta linjoilla");
    expect(fi.t("common.refresh")).toBe("Päivitä");
  });
});

describe("initials", () => {
  it("takes the first letter or digit of the first two words that have one", async () => {
    const { initials } = await import("../../src/ui/parts");
    expect(["Aino <b>Ostrel</b>", "  äiti  ", "", "(x) 9lives", "!!"].map(initials)).toEqual(["AB", "Ä", "?", "X9", "?"]);
  });
});
