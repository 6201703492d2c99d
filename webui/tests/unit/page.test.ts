// The console mirror, media URLs, page marks, the command helpers and the
// dashboard's client.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConsoleMirror, describeRejection, entryOf, type MirrorEntry } from "../../src/bridge/console_mirror";
import { backupFileName, backupToFile, filesExport, filesIngestBytes, filesPick, MUSIC_FILTERS, restoreFromFile } from "../../src/bridge/commands";
import { closeAfterDecision, closeDashboard, openDashboard, quon } from "../../src/bridge/dashboard";
import { Hash } from "../../src/bridge/hash";
import { imageUrl, rewriteImagePath, videoUrl, viewerRung } from "../../src/bridge/media";
import { applyPageMarks, platformMark } from "../../src/bridge/page_marks";
import { FakeShim, settle } from "./fake_shim";

function fakeConsole() {
  const printed: unknown[][] = [];
  const target: Record<string, unknown> = {};
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    target[level] = (...a: unknown[]) => printed.push([level, ...a]);
  }
  return { target, printed };
}

describe("console mirror", () => {
  it("queues 500 entries before the shim is there and loses the 501st; later ones go out at once", async () => {
    const { target, printed } = fakeConsole();
    const mirror = new ConsoleMirror();
    mirror.install(target);
    mirror.install(target); // never wrapped twice
    for (let i = 1; i <= 501; i++) (target.log as (...a: unknown[]) => void)(`line ${i}`);
    expect(printed).toHaveLength(501);
    expect(mirror.queued).toBe(500);
    const sent: MirrorEntry[] = [];
    mirror.attach(async (e) => void sent.push(e));
    (target.warn as (...a: unknown[]) => void)("after", 1);
    expect(sent).toHaveLength(501);
    expect(sent[0]).toEqual({ level: "log", msg: "line 1" });
    expect(sent[499]).toEqual({ level: "log", msg: "line 500" });
    expect(sent[500]).toEqual({ level: "warn", msg: "after", args: [1] });
  });

  it("shapes message and arguments: text first, else JSON; errors as name, message and stack", () => {
    const err = new TypeError("bad");
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(entryOf("error", [{ a: 1 }, err, 5n, new Uint8Array([1, 2])])).toEqual({
      level: "error",
      msg: '{"a":1}',
      args: [{ name: "TypeError", message: "bad", stack: err.stack }, "5", [1, 2]],
    });
    expect(entryOf("log", [cyclic]).msg).toBe("[object Object]");
    expect(entryOf("log", [undefined]).msg).toBe("undefined");
    expect(entryOf("log", []).args).toBeUndefined();
  });

  it("forwards uncaught errors and rejections; a failing send is ignored", async () => {
    const { target } = fakeConsole();
    const events = new EventTarget();
    const mirror = new ConsoleMirror();
    mirror.install(target, events);
    const sent: MirrorEntry[] = [];
    mirror.attach(async (e) => {
      sent.push(e);
      throw new Error("webui_log failed");
    });
    const error = new Error("kaput");
    const ev = Object.assign(new Event("error"), { message: "kaput", filename: "app.js", lineno: 3, colno: 9, error });
    events.dispatchEvent(ev);
    events.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: { message: "m", name: "" } }));
    events.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: 42 }));
    await settle();
    expect(sent).toEqual([
      {
        level: "error",
        msg: "uncaught: kaput",
        args: [{ filename: "app.js", lineno: 3, colno: 9, error: { name: "Error", message: "kaput", stack: error.stack } }],
      },
      { level: "error", msg: "unhandledrejection: Error: m", args: [{ message: "m", name: "" }] },
      { level: "error", msg: "unhandledrejection: 42", args: [42] },
    ]);
    expect(describeRejection(error)).toBe(`Error: kaput\n${error.stack}`);
  });
});

describe("media URLs", () => {
  const h = "0f".repeat(32);
  it.each([
    ["default thumbnail", imageUrl(Hash.fromHex(h)), `ostrel://image/${h}/square100`],
    ["preview", imageUrl(h, "720p"), `ostrel://image/${h}/720p`],
    ["fetched anew after a requested download", imageUrl(h, "1080p", 1700000000123), `ostrel://image/${h}/1080p?t=1700000000123`],
    ["video", videoUrl(Hash.fromHex(h)), `ostrel://video/${h}`],
    ["image path in rendered text", rewriteImagePath(`/image/${h}/720p`), `ostrel://image/${h}/720p`],
    ["other paths stay", rewriteImagePath("/images/x"), "/images/x"],
  ])("%s", (_n, got, want) => expect(got).toBe(want));

  it.each([
    [400, 300, 1, 1, "720p"],
    [720, 500, 1, 1, "720p"],
    [721, 500, 1, 1, "1080p"],
    [700, 600, 2, 1, "2k"],
    [800, 600, 2, 1, "4k"],
    [800, 600, 1, 2.5, "4k"],
    [4000, 3000, 2, 4, "4k"],
  ])("viewer rung for %i×%i at ratio %f, zoom %f is %s", (w, hgt, r, z, want) => {
    expect(viewerRung(w, hgt, r, z)).toBe(want);
  });
});

describe("page marks", () => {
  const root = () => ({ dataset: {} as Record<string, string> }) as unknown as HTMLElement;
  it.each([
    ["WebKitGTK", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Linux x86_64", "linux"],
    ["macOS", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", "darwin"],
    ["Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Win32", "win32"],
    ["iPad", "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "MacIntel", undefined],
    ["Android", "Mozilla/5.0 (Linux; Android 13; Pixel 6)", "Linux armv8l", undefined],
  ])("%s", (_n, ua, platform, want) => {
    const el = root();
    expect(applyPageMarks(el, ua, platform)).toBe(want !== undefined);
    expect(el.dataset.platform).toBe(want);
    expect(el.dataset.desktop).toBe(want ? "true" : undefined);
  });
  it("matches the platform text in any case", () => expect(platformMark("LINUX")).toBe("linux"));
});

describe("commands", () => {
  let shim: FakeShim;
  beforeEach(() => {
    shim = new FakeShim();
    (globalThis as { __OSTREL__?: FakeShim }).__OSTREL__ = shim;
  });
  afterEach(() => {
    delete (globalThis as { __OSTREL__?: FakeShim }).__OSTREL__;
    vi.useRealTimers();
  });

  it("files_ingest_bytes sends the name percent-encoded and the type as it is", async () => {
    await filesIngestBytes(new Uint8Array([1]), "Päivä kuva #1.jpg", "image/jpeg");
    expect(shim.invocations[0].headers).toEqual({ "x-file-name": "P%C3%A4iv%C3%A4%20kuva%20%231.jpg", "x-file-type": "image/jpeg" });
    expect(shim.invocations[0].args).toEqual(new Uint8Array([1]));
  });

  it("backup names carry the local date; a cancelled dialog ends the flow", async () => {
    expect(backupFileName(new Date(2026, 0, 5))).toBe("Ostrel-2026-01-05.qbk");
    const calls: unknown[][] = [];
    const rpc = async (op: string, args: unknown[]) => (calls.push([op, args]), [undefined, true] as [unknown, unknown]);
    expect(await backupToFile(rpc)).toBeNull(); // the fake answers null: cancelled
    shim.invoke = async (command, args) => (shim.invocations.push({ command, args }), "/home/u/b.qbk");
    await backupToFile(rpc, new Date(2026, 11, 24));
    expect(shim.invocations.at(-1)).toEqual({ command: "backup_pick_save", args: { name: "Ostrel-2026-12-24.qbk" } });
    await restoreFromFile(rpc, async () => "words");
    expect(calls).toEqual([
      ["backup.export", ["/home/u/b.qbk"]],
      ["backup.restore", ["/home/u/b.qbk", "words"]],
    ]);
  });

  it("dashboard_close only from a window labelled dashboard; quon logs \"Error:\"", async () => {
    expect(closeDashboard("main")).toBe(false);
    expect(closeDashboard(undefined)).toBe(false);
    shim.label = "dashboard";
    expect(closeDashboard()).toBe(true);
    expect(shim.invocations.map((i) => i.command)).toEqual(["dashboard_close"]);
    // 1.2 s after a decision, asked then whether anything else waits: the
    // window stays while something does.
    vi.useFakeTimers();
    let waiting = true;
    let asked = 0;
    const stillWaiting = async () => (asked++, waiting);
    closeAfterDecision(stillWaiting, "dashboard");
    vi.advanceTimersByTime(1199);
    expect(asked).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toBe(1);
    expect(shim.invocations).toHaveLength(1);
    waiting = false;
    closeAfterDecision(stillWaiting, "dashboard");
    await vi.advanceTimersByTimeAsync(1200);
    expect(shim.invocations).toHaveLength(2);
    closeAfterDecision(async () => Promise.reject(new Error("no answer")), "dashboard");
    await vi.advanceTimersByTimeAsync(1200);
    expect(shim.invocations).toHaveLength(2);

    const errors: unknown[][] = [];
    const spy = vi.spyOn(console, "error").mockImplementation((...a) => void errors.push(a));
    const err = { code: 300, msg: "No method found: quon" };
    const seen: unknown[][] = [];
    const result = await quon(async (op, args) => (seen.push([op, args]), [err, err]), "contacts.list", { all: true });
    spy.mockRestore();
    expect(seen).toEqual([["quon", ["contacts.list", { all: true }]]]);
    expect(result).toEqual([err, err]);
    expect(errors).toEqual([["Error:", err]]);
  });

  it("Ostrel opens the dashboard as the window named \"dashboard\" on its entry document", () => {
    const open = vi.fn();
    vi.stubGlobal("window", { open });
    try {
      openDashboard();
    } finally {
      vi.unstubAllGlobals();
    }
    expect(open.mock.calls).toEqual([["/dashboard/", "dashboard"]]);
  });
});

describe("file commands", () => {
  let shim: FakeShim;
  beforeEach(() => {
    shim = new FakeShim();
    (globalThis as { __OSTREL__?: FakeShim }).__OSTREL__ = shim;
  });
  afterEach(() => {
    delete (globalThis as { __OSTREL__?: FakeShim }).__OSTREL__;
    vi.restoreAllMocks();
  });

  const record = (name: string) => ({ hash: "ab".repeat(32), name, type: "audio/mpeg", size: 3 });

  it("files_pick passes the music filters and announces each file as started, then finished", async () => {
    shim.invoke = async (command, args) => (shim.invocations.push({ command, args }), [record("a.mp3"), record("b.mp3")]);
    const said: string[] = [];
    await filesPick({ started: (n) => said.push(`started ${n}`), finished: (r) => said.push(`finished ${r.name}`) }, true, MUSIC_FILTERS);
    expect(shim.invocations).toEqual([{ command: "files_pick", args: { multiple: true, filters: ["mp3", "m4a", "aac", "wav", "flac", "ogg"] } }]);
    expect(said).toEqual(["started a.mp3", "started b.mp3", "finished a.mp3", "finished b.mp3"]);
  });

  it("files_export shows the saved toast, or the failed one with the error and a log line", async () => {
    const toasts: unknown[][] = [];
    const toast = (key: string, values: Record<string, unknown>) => void toasts.push([key, values]);
    shim.invoke = async () => "/home/u/pic.jpg";
    expect(await filesExport(Hash.fromHex("cd".repeat(32)), "pic.jpg", toast)).toBe(true);
    shim.invoke = async () => null; // cancelled
    expect(await filesExport("cd".repeat(32), "pic.jpg", toast)).toBe(false);
    shim.invoke = () => Promise.reject("files_export: file not held locally");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await filesExport("cd".repeat(32), "pic.jpg", toast)).toBe(false);
    expect(toasts).toEqual([
      ["fileExport.saved", { name: "pic.jpg", path: "/home/u/pic.jpg" }],
      ["fileExport.failed", { error: "files_export: file not held locally" }],
    ]);
    expect(errors).toHaveBeenCalledWith("files_export failed:", "files_export: file not held locally");
  });
});
