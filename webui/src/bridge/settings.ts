// The page's local settings that the bridge reads. Storage that cannot be
// read (a locked-down web view) counts as nothing set.
export const SETTING_RPC = "rpc";
export const SETTING_DEBUG = "debug";
export const SETTING_LOCALE = "ostrel.locale";

// The UI's own pseudo-locale: its texts are the English ones, marked, so the
// backend is told "en".
export const PSEUDO_LOCALE = "pseudo";

export interface SettingsStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function storage(): SettingsStore | undefined {
  try {
    return (globalThis as { localStorage?: SettingsStore }).localStorage;
  } catch {
    return undefined;
  }
}

export function readSetting(key: string, store: SettingsStore | undefined = storage()): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// Every frame is logged while "rpc" holds a non-empty value.
export function logFrames(store?: SettingsStore): boolean {
  const v = readSetting(SETTING_RPC, store);
  return v !== null && v !== "";
}

// Every successful reply is logged with its method while "debug" is set.
export function logReplies(store?: SettingsStore): boolean {
  return readSetting(SETTING_DEBUG, store) !== null;
}

// The UI language: the stored choice, else the browser's when it is one the
// UI has (English or Finnish), else English.
export function uiLocale(store?: SettingsStore): string {
  const stored = readSetting(SETTING_LOCALE, store);
  if (stored) return stored;
  const nav = (globalThis as { navigator?: { language?: string } }).navigator?.language ?? "en";
  return nav.toLowerCase().startsWith("fi") ? "fi" : "en";
}

// The language tag the backend is told ("locale.set").
export function backendLanguageTag(locale: string): string {
  return locale === PSEUDO_LOCALE ? "en" : locale;
}
