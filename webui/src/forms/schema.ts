// Forms from type schemas: the views `schema.get`, `schema.capabilities`
// and `schema.writeRules` answer become a list of field specs in the UI's
// language, which SchemaForm renders and `collect` turns back into a
// document. Pure: no request, no DOM, so it is tested on real views.
export type LanguageMap = Record<string, string>;

export interface SchemaFieldView {
  type: string;
  required: boolean;
  label?: LanguageMap;
  description?: LanguageMap;
  values?: string[];
  refDoc?: string;
  properties?: Record<string, SchemaFieldView>;
  items?: SchemaFieldView;
}

export interface SchemaView {
  type: string;
  meta: { label: LanguageMap; description?: LanguageMap; icon?: string };
  fields: Record<string, SchemaFieldView>;
}

export interface CapabilitiesView {
  type: string;
  fields: Record<string, { label?: LanguageMap; description?: LanguageMap; placeholder?: LanguageMap; icon?: string }>;
  actions: { key: string; label: LanguageMap; category?: string; confirm?: LanguageMap }[];
  share?: unknown;
}

export type WriteRulesView = Record<string, unknown>;

// "list": an array of texts (tags), typed one item at a time.
export type FieldKind = "text" | "textarea" | "number" | "boolean" | "enum" | "image" | "file" | "group" | "list" | "unsupported";

export interface FieldSpec {
  name: string;
  // Dotted from the document's top ("settings.allowImages").
  path: string;
  kind: FieldKind;
  label: string;
  placeholder?: string;
  description?: string;
  required: boolean;
  readOnly: boolean;
  values?: string[];
  children?: FieldSpec[];
}

export interface FormSpec {
  type: string;
  label: string;
  icon?: string;
  fields: FieldSpec[];
  // The type's write rules, which a new document carries as its "write":
  // the store judges every later edit by the document's own rules.
  writeRules: WriteRulesView;
}

export interface BuildOptions {
  // Widgets the views do not carry (a long text, a picture), by path.
  widgets?: Record<string, FieldKind>;
  // Paths left out of the form (kept by the screen itself).
  omit?: string[];
  // Whether the form edits an existing document (immutable fields lock).
  editing?: boolean;
  // Top-level fields to show first, in this order (the views list fields
  // by name); the rest follow by name.
  order?: string[];
  // Placeholders the views do not carry, by path.
  placeholders?: Record<string, string>;
}

// The text of a language map in the language, else English, else any.
export function pick(map: LanguageMap | undefined, language: string): string | undefined {
  if (!map) return undefined;
  return map[language] ?? map.en ?? Object.values(map)[0];
}

// A stored file's object: hash, name and type, each required.
function isStoredFile(v: SchemaFieldView): boolean {
  const p = v.properties;
  return v.type === "object" && !!p && ["hash", "name", "type"].every((k) => p[k]?.required === true) && Object.keys(p).length === 3;
}

function kindOf(v: SchemaFieldView): FieldKind {
  switch (v.type) {
    case "string":
      return "text";
    case "number":
      return "number";
    case "boolean":
      return "boolean";
    case "enum":
      return v.values?.length ? "enum" : "unsupported";
    case "object":
      return isStoredFile(v) ? "file" : v.properties ? "group" : "unsupported";
    case "array":
      return v.items?.type === "string" ? "list" : "unsupported";
    default:
      return "unsupported";
  }
}

function immutable(rules: WriteRulesView, name: string): boolean {
  const rule = rules[name];
  return !!rule && typeof rule === "object" && !Array.isArray(rule) && (rule as { immutable?: unknown }).immutable === true;
}

// A readable name for a field without a label: "maxMessageLength" →
// "Max message length".
function humanise(name: string): string {
  const words = name.replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The document's own bookkeeping, never shown in a form.
const HIDDEN = new Set(["uid", "luid", "parent", "write", "share", "createdAt", "updatedAt"]);

export function buildForm(schema: SchemaView, caps: CapabilitiesView | undefined, rules: WriteRulesView | undefined, language: string, options: BuildOptions = {}): FormSpec {
  const fieldsOf = (views: Record<string, SchemaFieldView>, prefix: string, top: boolean): FieldSpec[] => {
    const out: FieldSpec[] = [];
    for (const [name, view] of Object.entries(views)) {
      const path = prefix ? `${prefix}.${name}` : name;
      if ((top && HIDDEN.has(name)) || name.startsWith("_") || options.omit?.includes(path)) continue;
      const ui = top ? caps?.fields?.[name] : undefined;
      const kind = options.widgets?.[path] ?? kindOf(view);
      const spec: FieldSpec = {
        name,
        path,
        kind,
        label: pick(ui?.label, language) ?? pick(view.label, language) ?? humanise(name),
        placeholder: pick(ui?.placeholder, language) ?? options.placeholders?.[path],
        description: pick(ui?.description, language) ?? pick(view.description, language),
        required: view.required,
        readOnly: !!options.editing && top && immutable(rules ?? {}, name),
      };
      if (kind === "enum") spec.values = view.values;
      if (kind === "group") spec.children = fieldsOf(view.properties ?? {}, path, false);
      out.push(spec);
    }
    return out;
  };
  return {
    type: schema.type,
    label: pick(schema.meta?.label, language) ?? schema.type,
    icon: schema.meta?.icon,
    fields: ordered(fieldsOf(schema.fields, "", true), options.order ?? []),
    writeRules: rules ?? {},
  };
}

function ordered(fields: FieldSpec[], order: string[]): FieldSpec[] {
  const rank = (f: FieldSpec) => {
    const i = order.indexOf(f.name);
    return i < 0 ? order.length : i;
  };
  return [...fields].sort((a, b) => rank(a) - rank(b));
}

// What a new document of the form's type starts from: its write rules.
export function newDocumentBase(spec: FormSpec): Values {
  return Object.keys(spec.writeRules).length ? { write: spec.writeRules } : {};
}

export type Values = Record<string, unknown>;

export function getPath(doc: Values, path: string): unknown {
  return path.split(".").reduce<unknown>((v, k) => (v && typeof v === "object" ? (v as Values)[k] : undefined), doc);
}

export function setPath(doc: Values, path: string, value: unknown): Values {
  const [head, ...rest] = path.split(".");
  if (rest.length === 0) return { ...doc, [head]: value };
  const inner = doc[head] && typeof doc[head] === "object" ? (doc[head] as Values) : {};
  return { ...doc, [head]: setPath(inner, rest.join("."), value) };
}

// Field errors found before sending: a required field left empty.
export function missingRequired(spec: FormSpec, values: Values): string[] {
  const missing: string[] = [];
  const walk = (fields: FieldSpec[]) => {
    for (const f of fields) {
      if (f.kind === "group") walk(f.children ?? []);
      else if (f.required && f.kind !== "unsupported" && isEmpty(getPath(values, f.path))) missing.push(f.path);
    }
  };
  walk(spec.fields);
  return missing;
}

function isEmpty(v: unknown): boolean {
  return v === undefined || v === null || (typeof v === "string" && v.trim() === "") || (Array.isArray(v) && listOf(v).length === 0);
}

// A list field's items: texts, trimmed, each once, in order.
export function listOf(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return [...new Set(v.filter((x): x is string => typeof x === "string").map((x) => x.trim()).filter(Boolean))];
}

// The document to write: the values of the form's fields over `base` (what
// the screen keeps: uid, parent, fields the form does not show). Empty
// optional texts are left out rather than stored as "".
export function collect(spec: FormSpec, values: Values, base: Values = {}): Values {
  let doc: Values = { ...base };
  const walk = (fields: FieldSpec[]) => {
    for (const f of fields) {
      if (f.kind === "group") {
        walk(f.children ?? []);
        continue;
      }
      if (f.kind === "unsupported" || f.readOnly) continue;
      const v = getPath(values, f.path);
      if (f.kind === "list") {
        const items = listOf(v);
        doc = items.length || f.required ? setPath(doc, f.path, items) : dropPath(doc, f.path);
      } else if (f.kind === "number") {
        const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : undefined;
        doc = n === undefined || Number.isNaN(n) ? dropPath(doc, f.path) : setPath(doc, f.path, n);
      } else if (isEmpty(v) && !f.required) {
        doc = dropPath(doc, f.path);
      } else if (v !== undefined) {
        doc = setPath(doc, f.path, v);
      }
    }
  };
  walk(spec.fields);
  return doc;
}

function dropPath(doc: Values, path: string): Values {
  const [head, ...rest] = path.split(".");
  if (!(head in doc)) return doc;
  const out = { ...doc };
  if (rest.length === 0) {
    delete out[head];
    return out;
  }
  if (out[head] && typeof out[head] === "object") out[head] = dropPath(out[head] as Values, rest.join("."));
  return out;
}

// The field a backend refusal names, when it names one of the form's
// fields as a word of its text ("/alias", "alias:", "'alias'").
export function fieldOfError(spec: FormSpec, text: string): string | undefined {
  const paths: string[] = [];
  const walk = (fields: FieldSpec[]) => {
    for (const f of fields) f.kind === "group" ? walk(f.children ?? []) : paths.push(f.path);
  };
  walk(spec.fields);
  // Longest first, so "settings.allowImages" wins over "settings".
  paths.sort((a, b) => b.length - a.length);
  return paths.find((p) => {
    const pattern = p.split(".").map((s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("[./]");
    return new RegExp(`(^|[^A-Za-z0-9_])${pattern}($|[^A-Za-z0-9_])`).test(text);
  });
}
