// Changing the UI language: the page renders again in it, the choice is
// kept under "ostrel.locale", and the backend is told ("locale.set").
import { connection } from "../bridge/boot";
import { i18n } from "../i18n";

export function setLocale(locale: string): void {
  i18n.set(locale);
  connection?.sendLocale(locale);
}
