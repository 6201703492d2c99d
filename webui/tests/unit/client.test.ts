// The RPC client and service: ids, the pending table, reply dispatch, the
// promise form, cancel, destroy, and the frame and reply logs.
import { afterEach, describe, expect, it, vi } from "vitest";
import { RpcClient, type Frame } from "../../src/bridge/client";
import { Hash } from "../../src/bridge/hash";
import { REDACTED } from "../../src/bridge/redact";
import { RpcService } from "../../src/bridge/service";
import { FakeShim, memorySettings, recordingLog, settle } from "./fake_shim";

function client() {
  const written: Frame[] = [];
  const log = recordingLog();
  return { c: new RpcClient((f) => written.push(f), log), written, log };
}

describe("client", () => {
  afterEach(() => vi.useRealTimers());

  it("numbers every request from 1, with or without callback; only a callback puts the id on the wire", () => {
    const { c, written } = client();
    expect(c.request("a", [1], () => {})).toBe(1);
    expect(c.request("b")).toBeNull();
    expect(c.request("c", "not an array", () => {})).toBe(3);
    expect(written).toEqual([{ op: "a", args: [1], id: 1 }, { op: "b" }, { op: "c", id: 3 }]);
  });

  it("dispatches each kind of frame as the table says", () => {
    const { c, log } = client();
    const calls: unknown[][] = [];
    const id = c.request("s", [], (...a) => calls.push(a))!;
    c.dispatch({ sig: id, data: "event" });
    c.dispatch({ ack: id, data: "final" });
    c.dispatch({ ack: id, data: "late" }); // no longer pending
    const e = c.request("e", [], (...a) => calls.push(a))!;
    c.dispatch({ err: e, data: { code: 500, msg: "boom" } });
    const f = c.request("f", [], (...a) => calls.push(a))!;
    c.dispatch({ fin: f });
    c.dispatch({ ack: 999, data: 1 }); // unknown id
    c.dispatch("not a frame");
    c.dispatch({ nothing: 1 });
    expect(calls).toEqual([
      [undefined, "event", false],
      [undefined, "final", true],
      [{ code: 500, msg: "boom" }, { code: 500, msg: "boom" }, true],
      [undefined, undefined, true],
    ]);
    expect(log.lines).toEqual([]);
  });

  it("promise form: a sig settles it, the later ack does not change it; errors come as [data, data]; fin alone as []", async () => {
    const { c } = client();
    const p1 = c.requestAsync("stream");
    c.dispatch({ sig: 1, data: new Uint8Array(32).fill(9) });
    c.dispatch({ ack: 1, data: "ignored" });
    const [e1, d1] = await p1;
    expect(e1).toBeUndefined();
    expect(d1).toBeInstanceOf(Hash);
    expect(c.isPending(1)).toBe(false);

    const p2 = c.requestAsync("bad");
    c.dispatch({ err: 2, data: { code: 400, msg: "nope" } });
    expect(await p2).toEqual([{ code: 400, msg: "nope" }, { code: 400, msg: "nope" }]);

    const p3 = c.requestAsync("closed");
    c.dispatch({ fin: 3 });
    expect(await p3).toEqual([undefined, undefined]);
  });

  it("cancel sends end, skips later data, still closes on fin, and warns when the request stays pending", () => {
    vi.useFakeTimers();
    const { c, written, log } = client();
    const calls: unknown[][] = [];
    const a = c.request("a", [], (...x) => calls.push(x))!;
    const b = c.request("b", [], (...x) => calls.push(x))!;
    c.cancel(a);
    c.cancel(b);
    expect(written.slice(2)).toEqual([{ end: a }, { end: b }]);
    c.dispatch({ sig: a, data: 1 });
    c.dispatch({ fin: a });
    expect(calls).toEqual([[undefined, undefined, true]]);
    vi.advanceTimersByTime(1500);
    expect(log.lines).toEqual([
      ["log", "This request is canceled. Not calling the callback."],
      ["warn", "Request 2 (b) is still pending after cancel"],
    ]);
  });

  it("after destroy nothing is written and no callback runs", () => {
    const { c, written } = client();
    const calls: unknown[] = [];
    c.request("a", [], () => calls.push(1));
    c.destroy();
    c.dispatch({ ack: 1, data: 1 });
    c.request("b", [], () => calls.push(2));
    expect(calls).toEqual([]);
    expect(written).toHaveLength(1);
  });
});

describe("service", () => {
  it("connects once: rpc_init with a fresh channel, then frames go out through rpc_send as CBOR", async () => {
    const shim = new FakeShim();
    const s = new RpcService(shim, { log: recordingLog() });
    const connecting = s.connect();
    await expect(s.connect()).rejects.toThrow("Connection already in progress");
    await connecting;
    expect(s.ready).toBe(true);
    expect(shim.invocations[0]).toEqual({ command: "rpc_init", args: { channel: 7 }, headers: undefined });
    const p = s.requestAsync("x", [{ h: Hash.fromHex("aa".repeat(32)), gone: undefined }]);
    expect(shim.frames).toEqual([{ op: "x", args: [{ h: new Uint8Array(32).fill(0xaa) }], id: 1 }]);
    shim.deliver({ ack: 1, data: 5 });
    expect(await p).toEqual([undefined, 5]);
    s.destroy();
    await expect(s.connect()).rejects.toThrow("RpcService has been destroyed");
  });

  it("drops a frame that does not decode, with a log line", async () => {
    const shim = new FakeShim();
    const log = recordingLog();
    const s = new RpcService(shim, { log });
    await s.connect();
    shim.onFrame!(new Uint8Array([0x19, 0x01]));
    expect(log.lines[0].slice(0, 2)).toEqual(["error", "rpc frame decode error:"]);
  });

  it("logs frames and replies only when asked, and never shows recovery words", async () => {
    const shim = new FakeShim();
    const log = recordingLog();
    const words = "abandon ability able about above absent absorb abstract absurd abuse access accident";
    const s = new RpcService(shim, { log, settings: memorySettings({ rpc: "1", debug: "" }) });
    await s.connect();
    const calls = [
      s.requestAsync("backup.words", [words]),
      s.requestAsync("backup.confirm", [words]),
      s.requestAsync("backup.restore", ["/tmp/b.qbk", words]),
      s.requestAsync("backup.restoreFrom", [{ words }]),
      s.requestAsync("backup.setup", []),
      s.requestAsync("host.get", []),
    ];
    shim.deliver({ sig: 5, data: { words } });
    for (let id = 1; id <= 6; id++) if (id !== 5) shim.deliver({ ack: id, data: id === 6 ? "visible" : true });
    await Promise.all(calls);
    const text = JSON.stringify(log.lines);
    expect(text).not.toContain("abandon");
    expect(log.lines).toContainEqual(["log", "> rpc frame:", { op: "backup.words", args: REDACTED, id: 1 }]);
    expect(log.lines).toContainEqual(["log", "< rpc frame:", { sig: 5, data: REDACTED }]);
    expect(log.lines).toContainEqual(["log", "[rpc] backup.setup", REDACTED]);
    expect(log.lines).toContainEqual(["log", "[rpc] host.get", "visible"]);
    expect(log.lines).toContainEqual(["log", "> rpc frame:", { op: "host.get", args: [], id: 6 }]);

    const quiet = recordingLog();
    const q = new RpcService(new FakeShim(), { log: quiet, settings: memorySettings({ rpc: "" }) });
    await q.connect();
    void q.requestAsync("host.get");
    await settle();
    expect(quiet.lines).toEqual([]);
  });
});
