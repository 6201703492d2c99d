// One device of the identity as appState.hosts answers it ({self, facts,
// groups, status, settings, hid}), read into what the device list shows.
import { hexOf } from "../../bridge/hash";

type Row = Record<string, unknown>;

export interface DeviceLine {
  hid: string;
  self: boolean;
  name: string;
  mobile: boolean;
  os: string;
  version: string;
  // When the device was last backed up, to a contact or to a file; 0 for never.
  backedUpAt: number;
  // The identities it lends storage to, by id.
  lendsTo: string[];
}

const mapOf = (v: unknown): Row => (v && typeof v === "object" && !Array.isArray(v) && !(v instanceof Uint8Array) ? (v as Row) : {});
const textOf = (v: unknown) => (typeof v === "string" ? v : "");
const numberOf = (v: unknown) => (typeof v === "number" ? v : typeof v === "bigint" ? Number(v) : 0);

export function deviceLine(row: unknown): DeviceLine | undefined {
  const d = mapOf(row);
  const hid = hexOf(d.hid);
  if (!hid) return undefined;
  const facts = mapOf(d.facts);
  const status = mapOf(d.status);
  const settings = mapOf(d.settings);
  // Each backup the device recorded, with a lender or to a file, carries
  // its time.
  const times = Object.values(mapOf(status.backups)).map((b) => numberOf(mapOf(b).time));
  return {
    hid,
    self: d.self === true,
    name: textOf(facts.name),
    mobile: facts.type === "mobile",
    os: textOf(facts.os),
    version: textOf(facts.version),
    backedUpAt: Math.max(0, ...times),
    // Grants by the borrower's id in hex, each with a quota above zero.
    lendsTo: Object.entries(mapOf(settings.lending)).filter(([, quota]) => numberOf(quota) > 0).map(([uid]) => uid),
  };
}
