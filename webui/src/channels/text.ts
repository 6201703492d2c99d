// The pure pieces of the channel, video and discover screens: durations,
// one-line previews of peer markdown, tags typed as a list, whether a query
// looks for anything, and a share map made public or not.

// Seconds as "m:ss", or "h:mm:ss" from an hour.
export function clock(seconds: number): string {
  const all = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(all / 3600);
  const m = Math.floor((all % 3600) / 60);
  const sec = String(all % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

// Peer markdown as one plain line for a preview (the full text goes
// through the renderer): pictures dropped, links reduced to their text,
// emphasis, code, heading and quote marks dropped.
export function plain(markdown: string): string {
  return markdown
    .replace(/!\[[^\]]*\]\([^)]*\)/g, "")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s*(#+|>+)\s*/gm, "")
    .replace(/[*_`~]+/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

// "a, b ,, c, a" → ["a", "b", "c"]: each tag once, in order.
export function tagsOf(input: string): string[] {
  return [...new Set(input.split(",").map((x) => x.trim()).filter(Boolean))];
}

// Whether a query holds anything to look for: a letter or digit of any
// script (punctuation and symbols alone look for nothing).
export function searchable(query: string): boolean {
  return /[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]/u.test(query);
}

// The share map with "public" set or taken out (its presence is what
// counts). Kept even when empty: a save without it keeps the old one.
export function withPublic(share: unknown, pub: boolean): Record<string, unknown> {
  const rest = { ...(share && typeof share === "object" ? (share as Record<string, unknown>) : {}) };
  delete rest.public;
  if (pub) rest.public = true;
  return rest;
}
