// The join window's remaining time. The core counts its own seconds, not
// the wall clock, so the page keeps the deadline as the window's length
// from the moment the core answered.
export function deadlineOf(ttlSeconds: number, now: number): number {
  return now + Math.max(0, ttlSeconds) * 1000;
}

// To the nearest second: the window shows its whole length when it opens
// and 0:00 in its last half second.
export function secondsLeft(deadline: number, now: number): number {
  return Math.max(0, Math.round((deadline - now) / 1000));
}

// "9:05", "0:00"; hours never arise (a window lasts at most an hour, shown
// as "60:00").
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The code as a person reads it aloud: "123 456".
export function spacedCode(code: string): string {
  return code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}
