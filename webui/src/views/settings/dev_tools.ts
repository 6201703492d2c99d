// What the developer views compute from the backend's schema and debug
// replies, kept apart from the screens so it can be tested alone.
import { Hash, toHex } from "../../bridge/hash";

type Row = Record<string, unknown>;

export interface FieldRow {
  path: string;
  depth: number;
  type: string;
  required: boolean;
  refDoc?: string;
  values?: string[];
}

// The fields view as rows, sub-fields (and the fields of array items) below
// their field, one level deeper; the paths are those the documents use.
export function fieldRows(fields: unknown, depth = 0, prefix = ""): FieldRow[] {
  if (!fields || typeof fields !== "object") return [];
  const out: FieldRow[] = [];
  for (const [name, view] of Object.entries(fields as Row)) {
    if (!view || typeof view !== "object") continue;
    const v = view as Row;
    const path = prefix ? `${prefix}.${name}` : name;
    out.push({
      path,
      depth,
      type: typeof v.type === "string" ? v.type : "?",
      required: v.required === true,
      refDoc: typeof v.refDoc === "string" ? v.refDoc : undefined,
      values: Array.isArray(v.values) ? v.values.map(String) : undefined,
    });
    out.push(...fieldRows(v.properties, depth + 1, path));
    const items = v.items as Row | undefined;
    if (items && typeof items === "object") out.push(...fieldRows(items.properties, depth + 1, `${path}[]`));
  }
  return out;
}

// The temporal tables a type's fields declare (from its capabilities view).
export function temporalTables(caps: unknown): string[] {
  const fields = (caps as Row | undefined)?.fields;
  if (!fields || typeof fields !== "object") return [];
  const tables = new Set<string>();
  for (const f of Object.values(fields as Row)) {
    const table = ((f as Row | undefined)?.temporal as Row | undefined)?.table;
    if (typeof table === "string" && table) tables.add(table);
  }
  return [...tables];
}

// A reply as readable JSON: hashes as their hex, other bytes as "0x…" hex
// (a long run cut short with its length), undefined left out.
export function jsonText(value: unknown): string {
  return JSON.stringify(
    value,
    function (this: unknown, _key, v: unknown) {
      if (v instanceof Hash) return v.hex;
      if (v instanceof Uint8Array) return v.length > 64 ? `0x${toHex(v.subarray(0, 64))}… (${v.length} bytes)` : `0x${toHex(v)}`;
      if (typeof v === "bigint") return v.toString();
      if (v instanceof Map) return Object.fromEntries([...v].map(([k, x]) => [typeof k === "string" ? k : jsonText(k), x]));
      return v;
    },
    2,
  ) ?? "null";
}

// What the user typed as a document hash, or undefined when it is not one.
export function hashOf(text: string): Hash | undefined {
  const hex = text.trim().toLowerCase();
  return /^[0-9a-f]{64}$/.test(hex) ? Hash.fromHex(hex) : undefined;
}
