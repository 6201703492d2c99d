// Names and messages the core keeps in a fixed number of bytes of UTF-8,
// told to a person in characters: how many must go, and why a name of
// letters such as ä takes more room than one of plain letters.
import { t } from "../../src/i18n";

// The core keeps a name in 47 bytes (its field of 48 holds a terminator).
export const NAME_MAX_BYTES = 47;

// The characters a person sees (grapheme clusters where the engine can
// tell them, else code points).
function characters(text: string): string[] {
  const Segmenter = (Intl as { Segmenter?: new (locale?: string, o?: { granularity: "grapheme" }) => { segment(s: string): Iterable<{ segment: string }> } }).Segmenter;
  if (Segmenter) return Array.from(new Segmenter(undefined, { granularity: "grapheme" }).segment(text), (s) => s.segment);
  return Array.from(text);
}

const encoder = new TextEncoder();

// How many characters must go from the end of the trimmed text for it to
// fit in `maxBytes`; 0 when it fits.
export function charsOver(text: string, maxBytes: number): number {
  const trimmed = text.trim();
  let bytes = encoder.encode(trimmed).length;
  if (bytes <= maxBytes) return 0;
  const chars = characters(trimmed);
  let over = 0;
  while (bytes > maxBytes && over < chars.length) {
    over++;
    bytes -= encoder.encode(chars[chars.length - over]).length;
  }
  return over;
}

// A name longer than the core keeps: what the person is told, else undefined.
export const nameTooLong = (name: string) => overLimit(name, NAME_MAX_BYTES, "dashboard.identity.nameTooLong");

// The message under a field that holds too much, or undefined when it
// fits: `key` says by how many characters; `key` + "Wide" says it too, for a
// text with letters beyond plain ASCII, which take more room each.
export function overLimit(text: string, maxBytes: number, key: string): string | undefined {
  const over = charsOver(text, maxBytes);
  if (over === 0) return undefined;
  return t(/[^\x00-\x7f]/.test(text.trim()) ? `${key}Wide` : key, { count: over });
}
