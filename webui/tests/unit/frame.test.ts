// The frame's pieces that need no page: drops ingested one path at a time
// and announced, a failed one shown as an error toast; the window buttons'
// command names; the theme cycle.
import { afterEach, describe, expect, it } from "vitest";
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
