// The theme: "system" follows the desktop's light or dark setting, "light"
// and "dark" hold. The choice is kept in local settings; the root element's
// data-theme carries the resolved palette the tokens switch on.
export type ThemeChoice = "system" | "light" | "dark";
export const THEME_ORDER: ThemeChoice[] = ["system", "light", "dark"];
export const SETTING_THEME = "ostrel.theme";

type Listener = (choice: ThemeChoice) => void;
const listeners = new Set<Listener>();
let current: ThemeChoice = "system";

function readChoice(): ThemeChoice {
  try {
    const v = globalThis.localStorage?.getItem(SETTING_THEME);
    return v === "light" || v === "dark" ? v : "system";
  } catch {
    return "system";
  }
}

function systemDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

function apply(): void {
  const dark = current === "dark" || (current === "system" && systemDark());
  document.documentElement.dataset.theme = dark ? "dark" : "light";
}

export function initTheme(): void {
  current = readChoice();
  apply();
  if (typeof matchMedia === "function") matchMedia("(prefers-color-scheme: dark)").addEventListener?.("change", apply);
}

export function themeChoice(): ThemeChoice {
  return current;
}

export function setTheme(choice: ThemeChoice): void {
  current = choice;
  try {
    globalThis.localStorage?.setItem(SETTING_THEME, choice);
  } catch {
    // kept for this page only
  }
  apply();
  for (const l of listeners) l(choice);
}

// system → light → dark → system.
export function nextTheme(choice: ThemeChoice): ThemeChoice {
  return THEME_ORDER[(THEME_ORDER.indexOf(choice) + 1) % THEME_ORDER.length];
}

export function subscribeTheme(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}
