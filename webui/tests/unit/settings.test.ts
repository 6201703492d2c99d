// The settings screens' pure parts, and the catalogue check over the UI
// source: every text key the screens pass to t() (or give rpcOr as the
// failure text) is in English and in Finnish, none empty.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { CATALOGUES } from "../../src/i18n/catalogues";
import { actionShown, type AppMapData, mapCounts, type MapFilter, mapTree, type TreeNode } from "../../src/views/settings/app_map";
import { backupFileName, pickPositions, wordsOf } from "../../src/views/settings/backup_words";
import { deviceLine } from "../../src/views/settings/devices";

const SRC = join(__dirname, "../../src");
const DASHBOARD = join(__dirname, "../../dashboard/src");

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

// The call's arguments from the opening parenthesis at `at`, split at the
// top-level commas (strings and template literals skipped whole).
function callArgs(text: string, at: number): string[] {
  const args: string[] = [];
  let depth = 0;
  let start = at + 1;
  for (let i = at; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === "`") {
      const end = text.indexOf(c, i + 1);
      i = end < 0 ? text.length : end;
    } else if (c === "(" || c === "[" || c === "{") depth++;
    else if (c === ")" || c === "]" || c === "}") {
      depth--;
      if (depth === 0) {
        args.push(text.slice(start, i));
        return args;
      }
    } else if (c === "," && depth === 1) {
      args.push(text.slice(start, i));
      start = i + 1;
    }
  }
  return args;
}

// Literals compared against (a === "x" ? …) are conditions, not keys.
const literals = (expr: string | undefined) =>
  Array.from((expr ?? "").matchAll(/(==\s*)?"([^"\\]*)"/g)).filter((m) => !m[1]).map((m) => m[2]);

// Key literals: t()'s and the dashboard's done()'s first argument, rpcOr's
// and the dashboard's act()'s third.
export function catalogueKeys(text: string): string[] {
  const keys: string[] = [];
  for (const m of text.matchAll(/\b(t|done)\(/g)) keys.push(...literals(callArgs(text, m.index! + m[1].length)[0]));
  for (const m of text.matchAll(/\b(rpcOr|act)\(/g)) keys.push(...literals(callArgs(text, m.index! + m[1].length)[2]));
  return keys;
}

describe("catalogues against the UI source", () => {
  it("finds keys in calls, ternaries and failure texts", () => {
    const text = `t("a.b", { n: f(1, 2) }); t(x === "no.key" ? "c.d" : "e.f"); rpcOr("op.name", [g(1), 2], "g.h"); rpcOr("op", []); act("op", [id(u)], "i.j"); done("k.l", { name });`;
    expect(catalogueKeys(text)).toEqual(["a.b", "c.d", "e.f", "k.l", "g.h", "i.j"]);
  });

  it("every key the screens use is in English and in Finnish", () => {
    const used = new Map<string, string>();
    for (const file of [...sources(SRC), ...sources(DASHBOARD)]) for (const key of catalogueKeys(readFileSync(file, "utf8"))) used.set(key, file);
    // The settings, gate, ask dialog, forum and workspace keys are among them.
    for (const k of ["settings.backup.showWords.done", "gate.ask.once", "settings.trash.purgeConfirm", "settings.notAvailable", "dashboard.card.problem.altered", "dashboard.openButton", "forums.sheet.v0", "workspace.rules.hint"]) expect(used.has(k), k).toBe(true);
    for (const [key, file] of used) {
      expect(CATALOGUES.en[key], `${key} (${file}) in English`).toBeTruthy();
      expect(CATALOGUES.fi[key], `${key} (${file}) in Finnish`).toBeTruthy();
    }
  });
});

describe("backup flow helpers", () => {
  it("checks three distinct positions of the twelve, ascending, whatever the random source", () => {
    for (const random of [() => 0, () => 0.999999, Math.random]) {
      const p = pickPositions(12, random);
      expect(p).toHaveLength(3);
      expect(new Set(p).size).toBe(3);
      expect([...p].sort((a, b) => a - b)).toEqual(p);
      for (const n of p) expect(n >= 0 && n < 12).toBe(true);
    }
  });

  it("names the file after the local date, with two-digit month and day", () => {
    expect(backupFileName(new Date(2026, 0, 5, 23, 59))).toBe("Ostrel-2026-01-05.qbk");
    expect(backupFileName(new Date(2026, 11, 24))).toBe("Ostrel-2026-12-24.qbk");
  });

  it("reads typed words in any spacing and case", () => {
    expect(wordsOf("  Abandon\tability\n\nABLE ")).toEqual(["abandon", "ability", "able"]);
    expect(wordsOf("   ")).toEqual([]);
  });
});

describe("the device list", () => {
  const hid = Uint8Array.from({ length: 32 }, (_, i) => i);
  const device = (status: unknown, settings: unknown = { lending: {}, pullRoots: {} }) => ({
    self: true,
    facts: { type: "desktop", os: "linux", version: "0.1.0", name: "kitchen" },
    groups: {},
    status,
    settings,
    hid,
  });

  it("reads a device as appState.hosts gives it: its facts, and backed up by any backup it recorded", () => {
    expect(deviceLine(device({}))).toMatchObject({ self: true, name: "kitchen", os: "linux", version: "0.1.0", mobile: false, backedUpAt: 0, lendsTo: [] });
    // A backup to a file is recorded beside those kept by lenders.
    const backups = { file: { time: 1_700_000_000_000 }, ["ab".repeat(32)]: { lender: hid, lenderHost: hid, size: 10, time: 1_600_000_000_000 } };
    expect(deviceLine(device({ backups }))?.backedUpAt).toBe(1_700_000_000_000);
    expect(deviceLine(device({ backups: { file: { time: 5 } } }))?.backedUpAt).toBe(5);
    // Storage lent: each grant above zero.
    expect(deviceLine(device({}, { lending: { ["cd".repeat(32)]: 1000, ["ef".repeat(32)]: 0 } }))?.lendsTo).toEqual(["cd".repeat(32)]);
  });

  it("leaves out what is not a device, and reads a damaged one as far as it can", () => {
    expect(deviceLine({ self: true })).toBeUndefined();
    expect(deviceLine(null)).toBeUndefined();
    expect(deviceLine({ hid, facts: 3, status: { backups: [1, 2] }, settings: "x" })).toMatchObject({ name: "", backedUpAt: 0, lendsTo: [] });
  });
});

describe("app map view", () => {
  const at = (line: number) => ({ file: "src/A.tsx", line });
  const map: AppMapData = {
    states: [
      { id: "shell", kind: "shell", root: "App", actions: [{ id: "nav-a", at: at(1), presence: "static" }, { id: "nav-a", at: at(1), presence: "static" }], leadsTo: [{ to: "view:a" }, { to: "view:b" }] },
      { id: "view:a", kind: "view", root: "A", actions: [{ id: null, label: "Search", at: at(5), presence: "static" }, { id: "row-${x.id}", at: at(6), presence: "per item" }], leadsTo: [{ to: "modal:M" }, { to: "view:b" }] },
      { id: "view:b", kind: "view", root: "B", actions: [{ id: "save", guards: [{ cond: "busy" }], at: at(9), presence: "conditional" }], leadsTo: [{ to: "modal:M" }] },
      { id: "modal:M", kind: "modal", root: "M", actions: [{ id: null, at: at(12) }, { id: null, at: at(12) }], leadsTo: [] },
      { id: "aside:Lost", kind: "aside", root: "Lost", actions: [], leadsTo: [{ to: "view:a" }] },
    ],
  };

  it("counts states, distinct actions and distinct places without an id", () => {
    expect(mapCounts(map)).toEqual({ states: 5, actions: 5, withoutId: 2 });
  });

  it("builds the tree from the shell and the views; a state placed already is a link; the rest unreached", () => {
    const shape = (n: TreeNode): unknown => [n.id, n.link ? "link" : n.unreached ? "unreached" : "", n.children.map(shape)];
    expect(mapTree(map).map(shape)).toEqual([
      ["shell", "", [["view:a", "", [["modal:M", "", []], ["view:b", "link", []]]], ["view:b", "", [["modal:M", "link", []]]]]],
      ["aside:Lost", "unreached", [["view:a", "link", []]]],
    ]);
  });

  it("filters over id, label, condition and file, with the switches", () => {
    const all = map.states.flatMap((s) => s.actions);
    const none = { text: "", onlyWithoutId: false, hidePerItem: false, hideConditional: false };
    const cases: [Partial<MapFilter>, number][] = [
      [{}, 7],
      [{ text: "search" }, 1],
      [{ text: "BUSY" }, 1],
      [{ text: "src/a.tsx" }, 7],
      [{ onlyWithoutId: true }, 3],
      [{ hidePerItem: true }, 6],
      [{ hideConditional: true }, 6],
      [{ text: "row", hidePerItem: true }, 0],
    ];
    for (const [f, n] of cases) expect(all.filter((a) => actionShown(a, { ...none, ...f })).length, JSON.stringify(f)).toBe(n);
  });
});
