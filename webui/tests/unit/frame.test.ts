// The frame's pieces that need no page: drops ingested one path at a time
// and announced, a failed one shown as an error toast; the window buttons'
// command names; the theme cycle; the stopped syncs told once, in words.
import { afterEach, describe, expect, it } from "vitest";
import { Hash } from "../../src/bridge/hash";
import { WINDOW_COMMANDS, toggleMaximize } from "../../src/bridge/window_ops";
import { ingestDrop } from "../../src/shell/events";
import { currentToasts, dismissToast, shown } from "../../src/ui/toast";
import { nextTheme } from "../../src/ui/theme";
import { FakeShim } from "./fake_shim";

class IngestShim extends FakeShim {
  invoke(command: string, args?: unknown, headers?: Record<string, string>): Promise<unknown> {
    this.invocations.push({ command, args, headers });
    if (this.failing.has(command)) return Promise.reject(this.failing.get(command));
    if (command === "files_ingest") {
      const path = (args as { path: string }).path;
      if (path.includes("bad")) return Promise.reject(`files_ingest: ${path} was not dropped on this window`);
      return Promise.resolve({ hash: "ab".repeat(32), name: path.split("/").pop(), type: "text/plain", size: 3 });
    }
    if (command === WINDOW_COMMANDS.isMaximized) return Promise.resolve(true);
    return Promise.resolve(null);
  }
}

function install(shim: FakeShim): void {
  (globalThis as { __OSTREL__?: unknown }).__OSTREL__ = shim;
}

afterEach(() => {
  delete (globalThis as { __OSTREL__?: unknown }).__OSTREL__;
  for (const t of currentToasts()) dismissToast(t.id);
});

describe("drops", () => {
  it("ingests each path in turn, announces it started and finished, and hands the records on; a refused one is an error toast", async () => {
    const shim = new IngestShim();
    install(shim);
    const events = new EventTarget();
    const handed: unknown[] = [];
    events.addEventListener("ostrel-files", (e) => handed.push(...(e as CustomEvent).detail));
    const console_error = console.error;
    console.error = () => {};
    try {
      const records = await ingestDrop(["/home/a/one.txt", "/home/a/bad.txt", "/home/a/two.txt"], events);
      expect(records.map((r) => r.name)).toEqual(["one.txt", "two.txt"]);
    } finally {
      console.error = console_error;
    }
    expect(shim.invocations.map((i) => [i.command, (i.args as { path: string }).path])).toEqual([
      ["files_ingest", "/home/a/one.txt"],
      ["files_ingest", "/home/a/bad.txt"],
      ["files_ingest", "/home/a/two.txt"],
    ]);
    expect(handed.map((r) => (r as { name: string }).name)).toEqual(["one.txt", "two.txt"]);
    expect(currentToasts().map((t) => [t.kind, shown(t.text)])).toEqual([
      ["info", "one.txt"],
      ["success", "one.txt"],
      ["info", "bad.txt"],
      ["error", "Something went wrong."],
      ["info", "two.txt"],
      ["success", "two.txt"],
    ].slice(-5)); // the stack keeps the newest five
    expect(currentToasts().find((t) => t.kind === "error")!.details).toBe("files_ingest: files_ingest: /home/a/bad.txt was not dropped on this window");
  });
});

describe("window buttons", () => {
  it("toggle maximize, then ask, each on the page's own window", async () => {
    const shim = new IngestShim();
    shim.label = "main-2";
    install(shim);
    expect(await toggleMaximize()).toBe(true);
    expect(shim.invocations).toEqual([
      { command: "plugin:window|toggle_maximize", args: { label: "main-2" }, headers: undefined },
      { command: "plugin:window|is_maximized", args: { label: "main-2" }, headers: undefined },
    ]);
  });

  it("the theme cycles system, light, dark", () => {
    expect([nextTheme("system"), nextTheme("light"), nextTheme("dark")]).toEqual(["light", "dark", "system"]);
  });
});

describe("connection banner", () => {
  it("a login that is not normal comes first, then a core that is not connected", async () => {
    const { bannerOf } = await import("../../src/shell/Banners");
    const cases: [boolean, boolean, string, string | undefined][] = [
      [false, false, "denied", undefined],
      [true, true, "normal", undefined],
      [true, false, "normal", "lost"],
      [true, false, "pending", "pending"],
      [true, true, "pending", "pending"],
      [true, false, "denied", "denied"],
      [true, false, "coreKeyChanged", "coreKeyChanged"],
      [true, true, "somethingNew", undefined],
    ];
    expect(cases.map(([ready, coreConnected, coreLogin]) => bannerOf({ ready, coreConnected, coreLogin }))).toEqual(cases.map((c) => c[3]));
  });
});

describe("stopped syncs", () => {
  const uid = (n: number) => new Hash(new Uint8Array(32).fill(n));
  const stop = (writer: number, root: number) => ({ luid: uid(1), root: uid(root), peer: `${"e2".repeat(32)}>${"ab".repeat(32)}@${"cd".repeat(32)}/6f737472656c/x`, uid: uid(writer), signerId: null });
  const identities = [
    { uid: uid(1), name: "Alice", privkey: true },
    { uid: uid(2), name: "Bob", privkey: false },
  ];

  it("many stops read as one notice in words: who wrote what is waiting, with no id in the text", async () => {
    const { stopDetails, stopSentences, stopWriters } = await import("../../src/shell/sync_stops");
    const stops = [stop(2, 10), stop(2, 11), stop(3, 12), stop(1, 13), stop(2, 14), stop(3, 15)];
    const writers = stopWriters({ stoppedSyncs: stops, identities }, { [uid(3).hex]: null });
    expect(writers).toEqual({ self: true, names: ["Bob"], someone: true });
    const sentences = stopSentences(writers);
    expect(sentences).toEqual([
      "Some of what you wrote on another device can't be shown here yet: this device doesn't know that device yet. It will appear by itself once both devices are online at the same time.",
      "Some of what Bob wrote can't be shown yet: this device doesn't know the device it was written on yet. It will appear by itself once Bob or your other device is online.",
      "Some of what someone wrote can't be shown yet: this device doesn't know who wrote it yet. It will appear by itself once your other device or the person who wrote it is online.",
    ]);
    for (const sentence of sentences) expect(sentence).not.toMatch(/[0-9a-f]{8}|\{|\}/);
    // Support reads the ids, one stop a line.
    const details = stopDetails(stops).split("\n");
    expect(details).toHaveLength(6);
    expect(JSON.parse(details[0])).toMatchObject({ root: uid(10).hex, uid: uid(2).hex, signerId: null });
  });

  it("names the people the core gave names for, once each, as a list", async () => {
    const { stopSentences, stopWriters } = await import("../../src/shell/sync_stops");
    const cases: [string, Record<string, string | null>, string[], boolean][] = [
      ["names known here and asked of the core", { [uid(3).hex]: "Carol" }, ["Bob", "Carol"], false],
      ["an id not answered yet is someone", {}, ["Bob"], true],
    ];
    for (const [name, looked, names, someone] of cases) {
      const w = stopWriters({ stoppedSyncs: [stop(2, 10), stop(3, 11), stop(3, 12)], identities }, looked);
      expect([w.self, w.names, w.someone], name).toEqual([false, names, someone]);
    }
    expect(stopSentences({ self: false, names: ["Bob", "Carol"], someone: false })[0]).toBe(
      "Some of what Bob and Carol wrote can't be shown yet: this device doesn't know the devices it was written on yet. It will appear by itself once Bob and Carol or your other device is online.",
    );
    // A stop without a readable id is still told, as someone's.
    expect(stopWriters({ stoppedSyncs: [{ peer: "p" }], identities: [] }, {})).toEqual({ self: false, names: [], someone: true });
    expect(stopSentences({ self: false, names: [], someone: false })).toEqual([]);
  });
});
