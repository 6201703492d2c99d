// The connect sequence and the reactions of the signals table, against a
// command shim of the test's own.
import { describe, expect, it } from "vitest";
import { Connection, type PageGlobals } from "../../src/bridge/connection";
import { Hash } from "../../src/bridge/hash";
import { Store } from "../../src/bridge/store";
import { FakeShim, memorySettings, recordingLog, settle } from "./fake_shim";

const b = (n: number) => new Uint8Array(32).fill(n);
const hx = (n: number) => n.toString(16).padStart(2, "0").repeat(32);

async function connected(settings: Record<string, string> = {}) {
  const shim = new FakeShim();
  const store = new Store();
  const globals: PageGlobals = {};
  const events = new EventTarget();
  const log = recordingLog();
  let focused = 0;
  let clock = 1000;
  const conn = new Connection({
    shim,
    store,
    globals,
    events,
    log,
    settings: memorySettings(settings),
    focusWindow: () => void focused++,
    now: () => clock,
  });
  await conn.connect();
  const signal = (name: string, data?: unknown) =>
    shim.deliver({ sig: shim.idOf("signals"), data: data === undefined ? [name] : [name, data] });
  return { shim, store, globals, events, log, conn, signal, focused: () => focused, tick: (ms: number) => (clock += ms) };
}

describe("connect sequence", () => {
  it("sends the start-up requests in order and is ready only after the stream's [\"ok\"]", async () => {
    const { shim, store, globals, log } = await connected({ "ostrel.locale": "fi" });
    expect(shim.invocations[0].command).toBe("rpc_init");
    expect(shim.ops()).toEqual(["locale.set", "signals", "core.status", "identity.list", "host.get", "sync.stopped", "transfer.list"]);
    expect(shim.frames[0].args).toEqual(["fi"]);
    expect(shim.frames[1]).toEqual({ op: "signals", args: [], id: 2 });
    expect(store.state).toMatchObject({ ready: false, connecting: true });
    expect(globals.signalSubscriptionStatus).toBe("connecting");
    expect(globals.rpc?.ready).toBe(true);

    shim.deliver({ sig: 2, data: ["ok"] });
    expect(store.state).toMatchObject({ ready: true, connecting: false });
    expect(globals.signalSubscriptionStatus).toBe("connected");

    // peers.online follows host.get's reply, peer.self follows peers.online's.
    shim.deliver({ ack: shim.idOf("host.get"), data: { hid: b(3), port: 1 } });
    await settle();
    expect(shim.ops().slice(-1)).toEqual(["peers.online"]);
    shim.deliver({ err: shim.idOf("peers.online"), data: { code: 300, msg: "No method found: peers.online" } });
    await settle();
    expect(shim.ops().slice(-1)).toEqual(["peer.self"]);
    shim.deliver({ ack: shim.idOf("peer.self"), data: { hid: b(3), sid: b(4) } });
    shim.deliver({ ack: shim.idOf("core.status"), data: { connected: false, login: "pending", reason: "waiting" } });
    shim.deliver({ ack: shim.idOf("identity.list"), data: [{ uid: b(5), name: "alice" }] });
    shim.deliver({ ack: shim.idOf("sync.stopped"), data: [{ peer: "x" }] });
    shim.deliver({ ack: shim.idOf("transfer.list"), data: { [hx(6)]: { state: "queued" } } });
    await settle();
    const s = store.state;
    expect(s.hostId).toBe(hx(3));
    expect(s.self).toEqual({ hid: hx(3), sid: hx(4) });
    expect(s).toMatchObject({ coreConnected: false, coreLogin: "pending", coreReason: "waiting" });
    // An app waiting for approval is not a core lost: its banner tells it, the log does not.
    expect(log.lines.filter(([level]) => level === "warn")).toEqual([]);
    expect((s.identities[0] as { uid: Hash }).uid.hex).toBe(hx(5));
    expect(s.stoppedSyncs).toEqual([{ peer: "x" }]);
    expect(s.downloads).toEqual({ [hx(6)]: { state: "queued" } });
  });

  it("tells the backend \"en\" for the pseudo-locale; a second connect does nothing", async () => {
    const { shim, conn } = await connected({ "ostrel.locale": "pseudo" });
    expect(shim.frames[0].args).toEqual(["en"]);
    await conn.connect();
    expect(shim.invocations.filter((i) => i.command === "rpc_init")).toHaveLength(1);
  });

  it("a failed rpc_init logs \"Failed to connect:\" and clears ready and connecting", async () => {
    const shim = new FakeShim();
    shim.failing.set("rpc_init", "no rpc bridge for window 'x'");
    const store = new Store();
    const log = recordingLog();
    await new Connection({ shim, store, log, globals: {} }).connect();
    expect(log.lines).toEqual([["error", "Failed to connect:", "no rpc bridge for window 'x'"]]);
    expect(store.state).toMatchObject({ ready: false, connecting: false });
  });

  it("a subscription error sets the status from its msg; a failing status reply counts as disconnected", async () => {
    const { shim, globals, store, log } = await connected();
    shim.deliver({ err: 2, data: { code: 500, msg: "bus gone" } });
    expect(globals.signalSubscriptionStatus).toBe("error: bus gone");
    expect(log.lines).toContainEqual(["error", "Signal subscription error:", { code: 500, msg: "bus gone" }]);
    shim.deliver({ err: shim.idOf("core.status"), data: { code: 500, msg: "x" } });
    await settle();
    expect(store.state.coreConnected).toBe(false);
    expect(store.state.coreLogin).toBe("normal");
  });
});

describe("signal reactions", () => {
  const peer = { luid: b(1), ruid: b(2), rhid: b(3), rsid: b(4) };
  const key = `${hx(1)}>${hx(2)}@${hx(3)}/${hx(4)}`;

  it("each table row changes the store, sends its requests or raises its event", async () => {
    const t = await connected();
    const { shim, store, signal, events, globals } = t;
    const seen: [string, unknown][] = [];
    for (const type of ["progress", "files-done"]) {
      events.addEventListener(type, (e) => seen.push([type, (e as CustomEvent).detail]));
    }
    const sent = () => shim.ops().length;

    t.tick(500);
    signal("document.changed");
    expect(store.state.documentsChangedAt).toBe(1500);

    signal("upload.progress", { hash: "AB".repeat(32), ...peer, sent: 5, total: 10, done: false });
    expect(store.state.uploads).toEqual({ ["ab".repeat(32)]: { [key]: { sent: 5, total: 10, done: false } } });
    signal("upload.progress", { hash: b(9), ...peer, sent: 1 }); // hash not a text
    signal("upload.progress", { hash: "cd", luid: b(1), ruid: b(2), rhid: b(3) }); // a missing id
    expect(Object.keys(store.state.uploads)).toEqual(["ab".repeat(32)]);

    signal("download.start", { hash: b(7), total: 100 });
    signal("download.progress", { hash: b(7), received: 50 });
    expect(store.state.downloads[hx(7)]).toMatchObject({ total: 100, received: 50 });
    for (const name of ["download.nopeer", "download.failed", "download.complete"]) {
      signal(name, { hash: b(7), state: name });
      expect(store.state.downloads[hx(7)].state).toBe(name);
    }

    let before = sent();
    signal("identity");
    expect(shim.ops().slice(before)).toEqual(["identity.list"]);

    signal("sync.stopped", [{ peer: 1 }]);
    expect(store.state.stoppedSyncs).toEqual([{ peer: 1 }]);
    signal("sync.stopped", { not: "an array" });
    expect(store.state.stoppedSyncs).toEqual([{ peer: 1 }]);

    signal("backup.progress", { op: "export", phase: "docs" });
    signal("backup.restore.files", { count: 3 });
    expect(seen).toEqual([
      ["progress", { op: "export", phase: "docs" }],
      ["files-done", { count: 3 }],
    ]);

    signal("gate.ask");
    expect(store.state.gateAsk).toBeUndefined();
    signal("gate.ask", { question: "q" });
    expect(store.state.gateAsk).toEqual({ question: "q" });

    signal("notification.open", { other: 1 });
    expect(store.state.view).toBe("getting-started");
    signal("notification.open", { hash: b(8) });
    expect(store.state).toMatchObject({ openDiscussion: hx(8), view: "discussion" });

    signal("admin.response", { success: false });
    expect(t.focused()).toBe(0);
    signal("admin.response", { success: true });
    expect(t.focused()).toBe(1);

    signal("peer.online", peer);
    signal("peer.online", { ...peer, rsid: b(5) });
    signal("peer.online", { luid: b(1), ruid: b(2), rhid: b(3) }); // skipped
    expect(Object.keys(store.state.onlinePeers)).toEqual([key, key.slice(0, -64) + hx(5)]);
    expect([...store.state.onlineUsers]).toEqual([hx(2)]);
    expect([...store.state.onlineHosts]).toEqual([hx(3)]);
    signal("peer.offline", peer);
    signal("peer.offline", { ...peer, rsid: b(5) });
    expect(store.state.onlinePeers).toEqual({});
    expect(store.state.onlineUsers.size).toBe(0);

    before = sent();
    signal("core.login", "pending");
    expect(shim.ops().slice(before)).toEqual(["core.status"]);

    // An unknown name is logged and otherwise ignored.
    before = sent();
    const snapshot = store.state;
    signal("something.else", { x: 1 });
    expect(store.state).toBe(snapshot);
    expect(sent()).toBe(before);
    expect(globals.receivedSignals!.at(-1)!.message).toBe("Signal: something.else with data");
    expect(globals.receivedSignals!.find((e) => e.message === "Signal: identity with no data")).toBeDefined();
  });

  it("core.connected reads the status again, and only when connected also identities, peers and transfers", async () => {
    const { shim, store, signal, log } = await connected();
    let before = shim.ops().length;
    signal("core.connected", false);
    shim.deliver({ ack: shim.frames.at(-1)!.id as number, data: { connected: false, login: "normal" } });
    await settle();
    expect(shim.ops().slice(before)).toEqual(["core.status"]);
    expect(store.state.coreConnected).toBe(false);
    expect(log.lines.filter(([level]) => level === "warn")).toEqual([["warn", "The core is not connected:", "the backend's link to it is down"]]);

    before = shim.ops().length;
    signal("core.connected", true);
    shim.deliver({ ack: shim.frames.at(-1)!.id as number, data: { connected: true } });
    await settle();
    expect(shim.ops().slice(before)).toEqual(["core.status", "identity.list", "peers.online", "transfer.list"]);
    expect(store.state.coreConnected).toBe(true);
  });

  it("a transfer list that crossed a download signal is asked for again, not laid over what the signal told", async () => {
    const { shim, store, signal, conn } = await connected();
    shim.deliver({ ack: shim.idOf("transfer.list"), data: {} });
    await settle();
    const lists = () => shim.frames.filter((f) => f.op === "transfer.list");
    void conn.refreshTransfers();
    // The backend took the list before the download ended; it comes after.
    signal("download.complete", { hash: b(7), status: "completed" });
    shim.deliver({ ack: lists().at(-1)!.id as number, data: { [hx(7)]: { status: "active" } } });
    await settle();
    expect(store.state.downloads[hx(7)].status).toBe("completed");
    expect(lists()).toHaveLength(3);
    // The list asked for after the signal is laid down.
    shim.deliver({ ack: lists().at(-1)!.id as number, data: { [hx(7)]: { status: "completed", progress: 1 } } });
    await settle();
    expect(store.state.downloads).toEqual({ [hx(7)]: { status: "completed", progress: 1 } });
  });

  it("a completed download the UI asked for stamps its completion time", async () => {
    const t = await connected();
    void t.conn.requestDownload(Hash.fromHex(hx(9)));
    expect(t.shim.frames.at(-1)).toMatchObject({ op: "transfer.add", args: [b(9)] });
    t.tick(250);
    t.signal("download.complete", { hash: b(9) });
    t.signal("download.complete", { hash: b(10) });
    expect(t.store.state.completedDownloads).toEqual({ [hx(9)]: 1250 });
  });
});
