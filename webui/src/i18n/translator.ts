// Translation with the locale's fallback chain over the catalogues the
// backend embeds, imported at build time.
import { parse, render, type Args } from "./format";

export type Catalogue = Record<string, string>;
export type Catalogues = Record<string, Catalogue>;

// fi-FI and fi_FI give fi, en; en-US gives en; sv-SE and "" give en.
export function fallbackChain(tag: string, available: string[]): string[] {
  const subtags = tag.replace(/_/g, "-").split("-");
  const chain: string[] = [];
  for (let k = subtags.length; k >= 1; k--) {
    const candidate = subtags.slice(0, k).join("-");
    const id = available.find((a) => a.length === candidate.length && asciiLower(a) === asciiLower(candidate));
    if (id !== undefined) chain.push(id);
  }
  if (!chain.includes("en")) chain.push("en");
  return chain;
}

function asciiLower(s: string): string {
  return s.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export class Translator {
  readonly chain: [string, Catalogue][];

  constructor(tag: string, catalogues: Catalogues, private readonly mark?: (text: string) => string) {
    const ids = Object.keys(catalogues).sort();
    this.chain = fallbackChain(tag, ids).filter((id) => id in catalogues).map((id) => [id, catalogues[id]]);
  }

  // The first catalogue of the chain that holds the key decides; a message
  // that does not parse is shown as it stands; a key held nowhere is itself.
  t(key: string, args: Args = {}): string {
    for (const [id, catalogue] of this.chain) {
      if (!Object.prototype.hasOwnProperty.call(catalogue, key)) continue;
      const text = catalogue[key];
      let out: string;
      try {
        out = render(parse(text), args, id);
      } catch {
        out = text;
      }
      return this.mark ? this.mark(out) : out;
    }
    return key;
  }

  // The language of the first catalogue of the chain.
  get language(): string {
    return this.chain[0]?.[0] ?? "en";
  }
}
