// The page's language: the translator every component reads through `t`,
// the choice kept under "ostrel.locale", and the subscribers that render
// again when it changes.
import { PSEUDO_LOCALE, SETTING_LOCALE, uiLocale, type SettingsStore } from "../bridge/settings";
import { CATALOGUES } from "./catalogues";
import type { Args } from "./format";
import { Translator } from "./translator";

// The pseudo-locale shows the English texts marked, so a text that is not
// translated through the catalogue stands out.
const pseudoMark = (text: string) => `⟦${text}⟧`;

function translatorFor(locale: string): Translator {
  return locale === PSEUDO_LOCALE ? new Translator("en", CATALOGUES, pseudoMark) : new Translator(locale, CATALOGUES);
}

type Listener = (locale: string) => void;

class Locale {
  private current: string;
  private translator: Translator;
  private readonly listeners = new Set<Listener>();

  constructor() {
    this.current = uiLocale();
    this.translator = translatorFor(this.current);
  }

  get locale(): string {
    return this.current;
  }

  // The catalogue language the page shows ("en" for the pseudo-locale).
  get language(): string {
    return this.translator.language;
  }

  t = (key: string, args?: Args): string => this.translator.t(key, args);

  set(locale: string, store?: SettingsStore): void {
    try {
      (store ?? globalThis.localStorage)?.setItem(SETTING_LOCALE, locale);
    } catch {
      // storage that cannot be written keeps the choice for this page only
    }
    this.current = locale;
    this.translator = translatorFor(locale);
    document.documentElement.lang = this.language;
    for (const l of this.listeners) l(locale);
  }

  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }
}

export const i18n = new Locale();
export const t = (key: string, args?: Args): string => i18n.t(key, args);
