// A presentation file (JSON) read into the content of a new presentation:
// its name (else the file's), description, tags and slides. Bytes are
// written {"__buf": hex} as in the JSON form of documents, so that image
// slides keep their file references. Pure, so it is tested on its own.
import { Hash } from "../bridge/hash";
import { newSlide } from "./slides";
import type { Row } from "./data";

export type PresentationFile = { ok: true; content: Row } | { ok: false; error: "presentations.error.parse" | "presentations.error.noSlides" };

const PARSE = { ok: false, error: "presentations.error.parse" } as const;

export function isPresentationFile(name: string, type: string): boolean {
  return type === "application/json" || /\.json$/i.test(name);
}

const isMap = (v: unknown): v is Row => !!v && typeof v === "object" && !Array.isArray(v);

// {"__buf": hex} as bytes, everywhere inside a value.
function withBytes(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(withBytes);
  if (!isMap(v)) return v;
  const keys = Object.keys(v);
  if (keys.length === 1 && typeof v.__buf === "string" && /^(?:[0-9a-fA-F]{2})*$/.test(v.__buf)) {
    const hex = v.__buf.toLowerCase();
    return hex.length === 64 ? Hash.fromHex(hex) : Uint8Array.from(hex.match(/../g) ?? [], (h) => parseInt(h, 16));
  }
  return Object.fromEntries(keys.map((k) => [k, withBytes(v[k])]));
}

export function readPresentationFile(text: string, fileName: string): PresentationFile {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return PARSE;
  }
  // A bare list is taken as the slides.
  const file: Row = Array.isArray(parsed) ? { slides: parsed } : isMap(parsed) ? parsed : {};
  if (!Array.isArray(parsed) && !isMap(parsed)) return PARSE;
  if (file.slides !== undefined && !Array.isArray(file.slides)) return PARSE;
  const given = (file.slides as unknown[] | undefined) ?? [];
  if (given.length === 0) return { ok: false, error: "presentations.error.noSlides" };
  const slides: Row[] = [];
  for (const [i, s] of given.entries()) {
    if (!isMap(s) || !isMap(s.element)) return PARSE;
    const slide = newSlide(withBytes(s.element) as Row, i);
    if (typeof s.id === "string" && s.id) slide.id = s.id;
    if (isMap(s.position)) slide.position = withBytes(s.position);
    if (typeof s.width === "number" && Number.isFinite(s.width)) slide.width = s.width;
    slides.push(slide);
  }
  const name = typeof file.name === "string" && file.name.trim() ? file.name.trim() : fileName.replace(/\.json$/i, "").trim() || fileName;
  const content: Row = { name, slides };
  if (typeof file.description === "string" && file.description.trim()) content.description = file.description;
  if (Array.isArray(file.tags)) {
    const tags = file.tags.filter((x): x is string => typeof x === "string" && x.trim() !== "");
    if (tags.length) content.tags = tags;
  }
  return { ok: true, content };
}
