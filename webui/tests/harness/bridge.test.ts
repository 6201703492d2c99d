// The built UI in Chromium against a real headless backend: the connect
// sequence, the page marks and the console mirror, each reaction of the
// signals table driven by signals on the backend's bus, and a core that
// stops and comes back.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, WAIT_MS, type Frame, type HarnessNode } from "./harness";

const CONNECT_ORDER = ["locale.set", "signals", "core.status", "identity.list", "host.get", "sync.stopped", "transfer.list"];

const b = (n: number) => new Uint8Array(32).fill(n);
const hx = (n: number) => n.toString(16).padStart(2, "0").repeat(32);

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;

// The store's state, read in the page.
type State = Record<string, unknown>;
function waitForState(test: string, arg?: unknown): Promise<unknown> {
  return page.waitForFunction(
    ({ test, arg }) => {
      const s = (window as unknown as { ostrelStore: { state: State } }).ostrelStore.state;
      return new Function("s", "arg", `return (${test});`)(s, arg);
    },
    { test, arg },
    { timeout: WAIT_MS },
  );
}

const count = (op: string) => node.requests.filter((f: Frame) => f.op === op).length;

beforeAll(async () => {
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser));
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("connect", () => {
  it('reaches "connected" after ["ok"], with the requests in order, the page marks and the mirror', async () => {
    await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
    await node.waitForRequests((r) => r.length >= CONNECT_ORDER.length, "the connect requests");
    expect(node.requests.slice(0, CONNECT_ORDER.length).map((f) => f.op)).toEqual(CONNECT_ORDER);
    expect(node.requests[1]).toEqual({ op: "signals", args: [], id: 2 });
    await node.waitForRequests((r) => r.some((f) => f.op === "peer.self"), "peer.self");
    const ops = node.requests.map((f) => f.op);
    expect(ops.indexOf("peers.online")).toBeGreaterThan(ops.indexOf("host.get"));
    expect(ops.indexOf("peer.self")).toBeGreaterThan(ops.indexOf("peers.online"));
    expect(await page.evaluate(() => (window as unknown as { signalSubscriptionStatus: string }).signalSubscriptionStatus)).toBe("connected");
    expect(await page.evaluate(() => (window as unknown as { rpc: { ready: boolean } }).rpc.ready)).toBe(true);

    // The node's own host id and its identity arrive through the real backend.
    await waitForState("typeof s.hostId === 'string' && s.hostId.length === 64");
    await waitForState("s.identities.length === 1 && String(s.identities[0].uid) === arg", node.identity);

    const marks = await page.evaluate(() => ({ ...document.documentElement.dataset }));
    // Beside the marks, the theme the page resolved.
    expect(marks).toEqual({ desktop: "true", platform: "linux", theme: expect.stringMatching(/^(light|dark)$/) });

    await page.evaluate(() => console.error("page trouble", { k: true }, 3));
    await node.waitForStderr('[webui:error] page trouble {"k":true} 3\n');
    // Uncaught errors and rejections take the same road.
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error("kaput");
      });
      void Promise.reject(new TypeError("nope"));
    });
    await node.waitForStderr(/\[webui:error\] uncaught: (Uncaught )?Error: kaput \{.*"message":"kaput".*"lineno":3\}/);
    await node.waitForStderr("[webui:error] unhandledrejection: TypeError: nope");
  });

  it("a window without a bridge fails to connect, and says so on standard error", async () => {
    const other = await node.openPage(browser, "/", "dashboard");
    try {
      await node.waitForStderr("[webui:error] Failed to connect: no rpc bridge for window 'dashboard'\n");
      await other.page.locator('[data-testid="connection-state"][data-state="disconnected"]').waitFor();
    } finally {
      await other.context.close();
    }
  });
});

describe("signal reactions", () => {
  const peer = { luid: b(1), ruid: b(2), rhid: b(3), rsid: b(4) };
  const key = `${hx(1)}>${hx(2)}@${hx(3)}/${hx(4)}`;

  it("document.changed stamps the store", async () => {
    const before = (await page.evaluate(() => (window as unknown as { ostrelStore: { state: State } }).ostrelStore.state.documentsChangedAt)) as number;
    node.emit("document.changed");
    await waitForState("s.documentsChangedAt > arg", before);
  });

  it("upload.progress records the upload per peer; one without all ids is ignored", async () => {
    node.emit("upload.progress", { hash: "ee".repeat(32), luid: b(1), ruid: b(2), rhid: b(3), sent: 1 });
    node.emit("upload.progress", { hash: "ee".repeat(32), ...peer, sent: 5, total: 10, done: false });
    await waitForState("s.uploads[arg.h] && s.uploads[arg.h][arg.k] && s.uploads[arg.h][arg.k].sent === 5", { h: "ee".repeat(32), k: key });
    expect(await page.evaluate((h) => Object.keys((window as unknown as { ostrelStore: { state: State } }).ostrelStore.state.uploads as object), "")).toEqual(["ee".repeat(32)]);
  });

  it.each(["download.start", "download.progress", "download.nopeer", "download.failed", "download.complete"])(
    "%s merges into the download of its hash",
    async (name) => {
      node.emit(name, { hash: b(7), phase: name });
      await waitForState("s.downloads[arg.h] && s.downloads[arg.h].phase === arg.n", { h: hx(7), n: name });
    },
  );

  it("identity reads the identities again", async () => {
    const before = count("identity.list");
    node.emit("identity");
    await node.waitForRequests(() => count("identity.list") > before, "identity.list after the signal");
  });

  it("sync.stopped replaces the stopped syncs", async () => {
    node.emit("sync.stopped", [{ peer: "p1" }]);
    await waitForState("s.stoppedSyncs.length === 1 && s.stoppedSyncs[0].peer === 'p1'");
  });

  it("backup.progress and backup.restore.files become the UI's events", async () => {
    await page.evaluate(() => {
      const w = window as unknown as { seen: unknown[] };
      w.seen = [];
      for (const type of ["progress", "files-done"]) window.addEventListener(type, (e) => w.seen.push([type, (e as CustomEvent).detail]));
    });
    node.emit("backup.progress", { op: "export", phase: "documents" });
    node.emit("backup.restore.files", { count: 2 });
    await page.waitForFunction(() => (window as unknown as { seen: unknown[] }).seen.length === 2);
    expect(await page.evaluate(() => (window as unknown as { seen: unknown[] }).seen)).toEqual([
      ["progress", { op: "export", phase: "documents" }],
      ["files-done", { count: 2 }],
    ]);
  });

  it("gate.ask with data shows the question", async () => {
    node.emit("gate.ask", { id: 9, question: "let in?" });
    await waitForState("s.gateAsk && s.gateAsk.question === 'let in?'");
  });

  it("notification.open opens the discussion", async () => {
    node.emit("notification.open", { hash: b(8) });
    await waitForState("s.openDiscussion === arg && s.view === 'discussion'", hx(8));
  });

  it("admin.response with success focuses the window", async () => {
    await page.evaluate(() => {
      const w = window as unknown as { focused: number };
      w.focused = 0;
      window.focus = () => void w.focused++;
    });
    node.emit("admin.response", { success: false });
    node.emit("admin.response", { success: true });
    await page.waitForFunction(() => (window as unknown as { focused: number }).focused === 1);
  });

  it("peer.online and peer.offline keep the online table and its users and hosts", async () => {
    node.emit("peer.online", peer);
    await waitForState("s.onlinePeers[arg.k] !== undefined && s.onlineUsers.has(arg.u) && s.onlineHosts.has(arg.h)", { k: key, u: hx(2), h: hx(3) });
    node.emit("peer.offline", peer);
    await waitForState("Object.keys(s.onlinePeers).length === 0 && s.onlineUsers.size === 0");
  });

  it("core.login reads the status again", async () => {
    const before = count("core.status");
    node.emit("core.login", "normal");
    await node.waitForRequests(() => count("core.status") > before, "core.status after core.login");
  });

  it("an unknown signal reaches only the page log", async () => {
    node.emit("nobody.listens", { x: 1 });
    await page.waitForFunction(() =>
      (window as unknown as { receivedSignals: { message: string }[] }).receivedSignals.some((e) => e.message === "Signal: nobody.listens with data"),
    );
  });
});

describe("the core", () => {
  it("a stopped core shows as disconnected and recovers on core.connected", async () => {
    await node.stopCore();
    await page.locator('[data-testid="connection-state"][data-state="core disconnected"]').waitFor();
    const before = { identities: count("identity.list"), peers: count("peers.online"), transfers: count("transfer.list") };
    await node.startCore();
    await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
    await node.waitForRequests(
      () => count("identity.list") > before.identities && count("peers.online") > before.peers && count("transfer.list") > before.transfers,
      "identities, peers and transfers after the core came back",
    );
  });
});
