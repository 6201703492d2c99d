// Text as the backend measures it, for the limits the screens check before
// they send: length in characters, trimmed of the backend's white space.

// Characters as the backend counts them: code points, not UTF-16 units
// (an emoji or a rare CJK letter is one, not two).
export function chars(s: string): number {
  let n = 0;
  for (const _ of s) n++;
  return n;
}

// Trimmed of the characters with the Unicode White_Space property, the set
// the backend trims; String.trim differs (it trims U+FEFF, keeps U+0085).
const EDGES = /^\p{White_Space}+|\p{White_Space}+$/gu;
export function trimSpace(s: string): string {
  return s.replace(EDGES, "");
}
