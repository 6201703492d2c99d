// Times as people read them: "just now", then relative in the page's
// language ("5 minutes ago", "eilen").
import { i18n, t } from "../i18n";

const STEPS: [Intl.RelativeTimeFormatUnit, number][] = [
  ["minute", 60],
  ["hour", 60],
  ["day", 24],
  ["week", 7],
  ["month", 4.35],
  ["year", 12],
];

// Making a formatter costs far more than using one; a list of comments
// asks for one per row.
const formatters = new Map<string, Intl.RelativeTimeFormat>();
function formatter(language: string): Intl.RelativeTimeFormat {
  let f = formatters.get(language);
  if (!f) formatters.set(language, (f = new Intl.RelativeTimeFormat(language, { numeric: "auto" })));
  return f;
}

// One clock for every relative time shown: once a minute those who show
// one are told to read it again.
const minuteListeners = new Set<() => void>();
let minuteTimer: ReturnType<typeof setInterval> | undefined;
export function everyMinute(listener: () => void): () => void {
  minuteListeners.add(listener);
  minuteTimer ??= setInterval(() => minuteListeners.forEach((l) => l()), 60_000);
  return () => {
    minuteListeners.delete(listener);
    if (minuteListeners.size === 0 && minuteTimer !== undefined) {
      clearInterval(minuteTimer);
      minuteTimer = undefined;
    }
  };
}

// `ms`: a time in milliseconds since the epoch (seconds are taken as such
// when the value is too small to be milliseconds).
export function relativeTime(ms: number, now = Date.now()): string {
  const at = ms < 1e11 ? ms * 1000 : ms;
  let delta = (at - now) / 1000;
  if (Math.abs(delta) < 60) return t("time.justNow");
  const format = formatter(i18n.language);
  delta /= 60;
  for (let i = 0; i < STEPS.length; i++) {
    const next = STEPS[i + 1];
    if (!next || Math.abs(delta) < next[1]) return format.format(Math.round(delta), STEPS[i][0]);
    delta /= next[1];
  }
  return format.format(Math.round(delta), "year");
}
