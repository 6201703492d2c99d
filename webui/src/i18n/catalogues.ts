// The two catalogue files the backend embeds, taken at build time; only the
// message texts are kept.
import enFile from "../../../i18n/catalogues/en.json";
import fiFile from "../../../i18n/catalogues/fi.json";
import type { Catalogues } from "./translator";

interface CatalogueFile {
  name: string;
  messages: Record<string, { text: string }>;
}

function texts(file: CatalogueFile): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, entry] of Object.entries(file.messages)) out[key] = entry.text;
  return out;
}

export const CATALOGUES: Catalogues = { en: texts(enFile as CatalogueFile), fi: texts(fiFile as CatalogueFile) };

// The languages the user can choose, each in its own name.
export const LANGUAGES: { id: string; name: string }[] = [
  { id: "en", name: (enFile as CatalogueFile).name },
  { id: "fi", name: (fiFile as CatalogueFile).name },
];
