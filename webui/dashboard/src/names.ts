// Names and words that peers and apps give, made safe to show. Anyone can
// put anything in a card, a request or an app's hello: a name as long as
// a book, a right-to-left override that turns the words after it around,
// a bell or a line feed. What the dashboard shows is cut to the size of
// the core's field for it, at a whole character, and every control or
// direction character is shown as a visible mark instead of acting.

// The core's fields: a name (of an identity, a contact, a signer or a
// device) holds 47 bytes, an app's name and an app request's type 31.
export const NAME_BYTES = 47;
export const APP_NAME_BYTES = 31;
// A request's message as its certificate carries it.
export const MESSAGE_BYTES = 256;

export const CUT_MARK = "…";

// Characters that change how the text around them is laid out, or that
// show nothing: direction embeddings, overrides and isolates with their
// ends, the direction marks, line and paragraph separators, and the
// invisible joiners and spaces a look-alike name hides behind.
const INVISIBLE: Record<number, string> = {
  0x061c: "ALM",
  0x200b: "ZWSP",
  0x200e: "LRM",
  0x200f: "RLM",
  0x2028: "LSEP",
  0x2029: "PSEP",
  0x202a: "LRE",
  0x202b: "RLE",
  0x202c: "PDF",
  0x202d: "LRO",
  0x202e: "RLO",
  0x2060: "WJ",
  0x2066: "LRI",
  0x2067: "RLI",
  0x2068: "FSI",
  0x2069: "PDI",
  0xfeff: "BOM",
};

const hex4 = (cp: number) => cp.toString(16).toUpperCase().padStart(4, "0");

// The C0 controls by their short names. (Their Unicode pictures, ␇ and the
// like, are missing from most fonts and would show as empty boxes.)
const C0 = ["NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF", "VT", "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"];

// The mark shown for one character, or undefined for one shown as it is.
function markOf(cp: number): string | undefined {
  if (cp < 0x20) return `⟨${C0[cp]}⟩`;
  if (cp === 0x7f) return "⟨DEL⟩";
  const named = INVISIBLE[cp];
  if (named) return `⟨${named}⟩`;
  // C1 controls, the other invisible formatting characters and the
  // interlinear annotation marks, by their code.
  if ((cp >= 0x80 && cp <= 0x9f) || (cp >= 0x2061 && cp <= 0x2064) || (cp >= 0x206a && cp <= 0x206f) || (cp >= 0xfff9 && cp <= 0xfffb)) {
    return `⟨U+${hex4(cp)}⟩`;
  }
  // A lone surrogate is no character at all.
  if (cp >= 0xd800 && cp <= 0xdfff) return "\ufffd";
  return undefined;
}

function utf8Length(cp: number): number {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// The text as it may be shown: at most `maxBytes` bytes of it (UTF-8, as
// the core counts), cut before the first character that would not fit
// whole and marked with "…", each control or direction character shown as
// its mark. Not a text: empty.
export function shown(text: unknown, maxBytes: number): string {
  if (typeof text !== "string") return "";
  let out = "";
  let bytes = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0) ?? 0;
    // A lone surrogate counts as the three bytes of its replacement.
    bytes += cp >= 0xd800 && cp <= 0xdfff ? 3 : utf8Length(cp);
    if (bytes > maxBytes) return out + CUT_MARK;
    out += markOf(cp) ?? ch;
  }
  return out;
}

export const shownName = (text: unknown): string => shown(text, NAME_BYTES);
export const shownAppName = (text: unknown): string => shown(text, APP_NAME_BYTES);

// Whether a shown text was cut.
export const wasCut = (text: string): boolean => text.endsWith(CUT_MARK);

// ---- Names that copy this program's or the dashboard's -------------------

export const PROGRAM_NAME = "Ostrel";
export const DASHBOARD_NAME = "Quon Dashboard";

// Letters that look alike in the names people read: digits and symbols
// that stand in for letters, and the Cyrillic and Greek letters drawn as
// Latin ones.
const ALIKE: Record<string, string> = {
  "0": "o", "1": "l", "3": "e", "4": "a", "5": "s", "7": "t", "8": "b", "|": "l", "!": "l", i: "l",
  а: "a", в: "b", е: "e", ё: "e", к: "k", м: "m", н: "h", о: "o", р: "p", с: "c", т: "t", у: "y", х: "x",
  ѕ: "s", і: "l", ї: "l", ј: "j", ԁ: "d", ԛ: "q", ԝ: "w", һ: "h", ӏ: "l",
  α: "a", β: "b", ε: "e", η: "n", ι: "l", κ: "k", ν: "v", ο: "o", ρ: "p", τ: "t", υ: "u", χ: "x", ω: "w",
};

// What a name reads as: its compatibility form, lower case, look-alike
// letters as the Latin ones, and nothing but letters and digits ("rn"
// reads as "m").
export function skeleton(name: string): string {
  let out = "";
  for (const ch of name.normalize("NFKD").toLowerCase()) {
    const alike = ALIKE[ch] ?? ch;
    if (/^[\p{L}\p{N}]$/u.test(alike)) out += alike;
  }
  return out.replace(/rn/g, "m");
}

const PROGRAM_SKELETON = skeleton(PROGRAM_NAME);
const DASHBOARD_SKELETON = skeleton(DASHBOARD_NAME);

// Which of the two real apps' names an app's name copies, if any: the
// same letters, or letters drawn alike, anywhere in it.
export function copiedName(name: string): typeof PROGRAM_NAME | typeof DASHBOARD_NAME | undefined {
  const s = skeleton(name);
  if (s.includes(DASHBOARD_SKELETON)) return DASHBOARD_NAME;
  if (s.includes(PROGRAM_SKELETON)) return PROGRAM_NAME;
  return undefined;
}

// An app's key as a person compares it: the first 16 bytes of its id (the
// SHA-256 of its public key) in groups of four hex digits.
export function keyFingerprint(appId: string): string {
  return (appId.slice(0, 32).match(/.{1,4}/g) ?? []).join(" ").toUpperCase();
}
