// The pure parts of the backup flows: which words are checked, the
// suggested file name, and typed words read back.

// The three positions (0-based, ascending) the user types back.
export function pickPositions(count: number, random: () => number = Math.random): number[] {
  const all = Array.from({ length: count }, (_, i) => i);
  for (let i = all.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [all[i], all[j]] = [all[j], all[i]];
  }
  return all.slice(0, 3).sort((a, b) => a - b);
}

// "Ostrel-" and the local date as year-month-day.
export function backupFileName(now: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `Ostrel-${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}.qbk`;
}

export const wordsOf = (text: string) => text.trim().toLowerCase().split(/\s+/).filter(Boolean);
