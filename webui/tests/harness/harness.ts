// The browser harness: the built UI served on loopback to Debian's Chromium,
// whose command shim carries the page's commands over a WebSocket to a real
// headless backend (webui_harness_node) with a quon-core of its own, each
// on a scratch state directory. Only the shim differs from the program.
// Several nodes may run at once; each ends exactly the processes it started.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { createInterface } from "node:readline";
import { WebSocketServer, type WebSocket } from "ws";
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from "playwright-core";
import { decode, encode } from "../../src/bridge/cbor";
import { connected } from "./screens";

export const WAIT_MS = 120_000;

export type Frame = Record<string, unknown>;

function required(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (ctest sets it)`);
  return v;
}

// Resolves when `test` holds; checked on every change `subscribe` reports.
function waitUntil(what: string | (() => string), test: () => boolean, subscribe: (wake: () => void) => () => void, ms = WAIT_MS): Promise<void> {
  return new Promise((resolve, reject) => {
    if (test()) return resolve();
    let unsubscribe = () => {};
    const timer = setTimeout(() => {
      unsubscribe();
      reject(new Error(`no ${typeof what === "string" ? what : what()} within ${ms / 1000} s`));
    }, ms);
    unsubscribe = subscribe(() => {
      if (!test()) return;
      clearTimeout(timer);
      unsubscribe();
      resolve();
    });
  });
}

// A child process whose output is kept and watched.
class Child {
  output = "";
  private readonly watchers = new Set<() => void>();
  readonly exited: Promise<number | null>;

  // `collect`: the streams whose text is kept (the backend's standard
  // output carries the harness's lines and is read elsewhere).
  constructor(readonly proc: ChildProcess, readonly name: string, collect: ("stdout" | "stderr")[] = ["stdout", "stderr"]) {
    const keep = (chunk: Buffer) => {
      this.output += chunk.toString();
      for (const w of [...this.watchers]) w();
    };
    for (const stream of collect) proc[stream]?.on("data", keep);
    this.exited = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
    this.exited.then(() => {
      for (const w of [...this.watchers]) w();
    });
  }

  get running(): boolean {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  watch(wake: () => void): () => void {
    this.watchers.add(wake);
    return () => this.watchers.delete(wake);
  }

  waitForOutput(text: string | RegExp, ms = WAIT_MS): Promise<void> {
    const has = () => (typeof text === "string" ? this.output.includes(text) : text.test(this.output));
    const what = () => `"${text}" from ${this.name}; its output ends:\n${this.output.slice(-3000)}\n`;
    return waitUntil(what, () => {
      if (!has() && !this.running) throw new Error(`${this.name} ended without "${text}":\n${this.output}`);
      return has();
    }, (w) => this.watch(w), ms);
  }

  // SIGTERM (or the given way to end), then SIGKILL after the deadline.
  async stop(end: () => void = () => this.proc.kill("SIGTERM")): Promise<void> {
    if (!this.running) return;
    end();
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), WAIT_MS);
    await this.exited;
    clearTimeout(timer);
  }
}

const MEDIA_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".wasm": "application/wasm",
};

// The built UI, with the program's fallback: a path that is no file gets
// the application's entry document.
function serveDist(dist: string, path: string): { type: string; body: Buffer } {
  let decoded = path.split(/[?#]/)[0];
  try {
    decoded = decodeURIComponent(decoded);
  } catch {
    // a bad escape stays as it is
  }
  const clean = normalize(decoded).replace(/^(\.\.[/\\])+/, "");
  for (const candidate of [clean, `${clean}.html`, join(clean, "index.html"), "/index.html"]) {
    const file = join(dist, candidate);
    if (!file.startsWith(dist)) continue;
    try {
      if (statSync(file).isFile()) return { type: MEDIA_TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(file) };
    } catch {
      // next rule
    }
  }
  return { type: "text/plain", body: Buffer.from("not found") };
}

// The page's command shim: the shape the program installs (invoke, channel,
// label), carried over the harness's WebSocket.
function shimScript(port: number, label: string): string {
  return `(() => {
  const ws = new WebSocket("ws://127.0.0.1:${port}/harness");
  const open = new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
  const waiting = new Map();
  const channels = new Map();
  let nextId = 1, nextChannel = 1;
  const toBase64 = (bytes) => { let s = ""; for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)); return btoa(s); };
  const fromBase64 = (text) => { const raw = atob(text); const out = new Uint8Array(raw.length); for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i); return out; };
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    if ("channel" in m) { const f = channels.get(m.channel); if (f) f(fromBase64(m.frame)); return; }
    const w = waiting.get(m.id); if (!w) return; waiting.delete(m.id);
    if ("err" in m) w.reject(m.err); else w.resolve(m.ok);
  };
  const invoke = (command, args, headers) => {
    let kind = "json", body;
    if (args instanceof ArrayBuffer) { kind = "raw"; body = toBase64(new Uint8Array(args)); }
    else if (ArrayBuffer.isView(args)) { kind = "raw"; body = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)); }
    else body = JSON.stringify(args === undefined ? {} : args);
    return open.then(() => new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, cmd: String(command), kind, body, headers: headers || {}, label: ${JSON.stringify(label)} }));
    }));
  };
  const channel = (onFrame) => { const id = nextChannel++; channels.set(id, onFrame); return id; };
  Object.defineProperty(window, "__OSTREL__", { value: Object.freeze({ invoke, channel, label: ${JSON.stringify(label)} }), writable: false, configurable: false });
})();`;
}

export interface HarnessNode {
  origin: string;
  identity: string;
  // The backend's state directory (its contact card is written there).
  stateDir: string;
  // Makes the other node a contact of this one, through its card.
  connect(other: HarnessNode): Promise<void>;
  // The request frames the pages sent, decoded, in the order sent.
  requests: Frame[];
  // Standard error of the backend (the page's "[webui:…]" lines land here).
  stderr(): string;
  waitForStderr(text: string | RegExp): Promise<void>;
  waitForRequests(test: (requests: Frame[]) => boolean, what: string): Promise<void>;
  // A signal on the backend's bus, as its own parts emit them.
  emit(name: string, ...args: unknown[]): void;
  // This node's identity pulls the document tree of `root` (hex) too.
  follow(root: string): Promise<boolean>;
  // The path the next backup file dialog (save or open) answers with.
  pick(path: string): Promise<void>;
  stopCore(): Promise<void>;
  startCore(): Promise<void>;
  // A page on the UI with the harness's shim, in the window `label`.
  openPage(browser: Browser, path?: string, label?: string, options?: BrowserContextOptions): Promise<{ context: BrowserContext; page: Page }>;
  stop(): Promise<void>;
}

// `env`: more environment for the backend (a fake daemon's socket, say).
// `dashboard`: the node as the program starts on a new machine, with the
// Quon dashboard's link (pages labelled "dashboard" reach it) and no
// identity until the person makes one there (`identity` stays "").
export async function startHarnessNode(options: { env?: Record<string, string>; dashboard?: boolean } = {}): Promise<HarnessNode> {
  const quonCore = required("OSTREL_QUON_CORE");
  const nodeExe = required("OSTREL_HARNESS_NODE");
  const dist = normalize(required("OSTREL_WEBUI_DIST"));
  const scratch = mkdtempSync(join(tmpdir(), "ostrel-harness-"));
  const socket = join(scratch, "core.sock");
  const children: Child[] = [];
  let core: Child | undefined;
  let server: Server | undefined;
  let sockets: WebSocketServer | undefined;

  const startCore = async () => {
    const proc = spawn(quonCore, ["-p", "0", "-b", "-l", "-n", "-t", `unix:${socket}`], {
      env: { ...process.env, XDG_DATA_HOME: join(scratch, "core") },
      stdio: ["ignore", "pipe", "pipe"],
    });
    core = new Child(proc, "quon-core");
    children.push(core);
    await core.waitForOutput("ICE off (-n)\n");
  };

  const stopAll = async () => {
    await new Promise<void>((r) => (sockets ? sockets.close(() => r()) : r()));
    await new Promise<void>((r) => (server ? server.close(() => r()) : r()));
    // The backend first (it ends when its input closes), then the core.
    let failure = "";
    for (const child of [...children].reverse()) {
      const wasRunning = child.running;
      await child.stop(child.name === "backend" ? () => child.proc.stdin!.end() : undefined);
      // A backend that does not end cleanly (a sanitizer's report, a crash
      // on the way out) fails the run that started it.
      if (child.name === "backend" && wasRunning && child.proc.exitCode !== 0) {
        failure = `backend ended with ${child.proc.exitCode ?? child.proc.signalCode}:\n${child.output.slice(-5000)}`;
      }
    }
    process.off("exit", onExit);
    rmSync(scratch, { recursive: true, force: true });
    if (failure) throw new Error(failure);
  };

  // Should the test runner itself end early, what this node started ends
  // with it (by pid, nothing else).
  const onExit = () => {
    for (const child of children) if (child.running) child.proc.kill("SIGKILL");
  };
  process.on("exit", onExit);

  try {
    await startCore();
    const env = { ...process.env, XDG_DATA_HOME: scratch, QUON_KEYSTORE: "off" };
    delete env.GATEKEEPER_SOCKET;
    Object.assign(env, options.env);
    const args = [join(scratch, "state"), socket, ...(options.dashboard ? ["--dashboard"] : [])];
    const proc = spawn(nodeExe, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    const backend = new Child(proc, "backend", ["stderr"]);
    children.push(backend);

    // Lines from the backend: answers, channel frames, readiness.
    const answers = new Map<number, (m: Frame) => void>();
    const channelOwners = new Map<string, WebSocket>();
    let identity = "";
    let ready = false;
    const lineWatchers = new Set<() => void>();
    createInterface({ input: proc.stdout! }).on("line", (line) => {
      const m = JSON.parse(line) as Frame;
      if ("ready" in m) {
        ready = true;
        identity = m.identity as string;
      }
      else if ("channel" in m) {
        const ref = String(m.channel);
        const ws = channelOwners.get(ref);
        const page = JSON.parse(ref.slice(ref.indexOf(":") + 1));
        if (ws?.readyState === ws?.OPEN) ws?.send(JSON.stringify({ channel: page, frame: Buffer.from(m.frame as string, "hex").toString("base64") }));
      } else {
        answers.get(m.id as number)?.(m);
        answers.delete(m.id as number);
      }
      for (const w of [...lineWatchers]) w();
    });
    await waitUntil("readiness from the backend", () => {
      if (!backend.running) throw new Error(`backend ended:\n${backend.output}`);
      return ready;
    }, (w) => {
      lineWatchers.add(w);
      const off = backend.watch(w);
      return () => (lineWatchers.delete(w), off());
    });

    const requests: Frame[] = [];
    const requestWatchers = new Set<() => void>();
    let nextConn = 1;
    let nextId = 1;
    const send = (message: Frame) => proc.stdin!.write(JSON.stringify(message) + "\n");
    // A command of the test's own, straight to the backend.
    const command = (cmd: string, body: Frame) =>
      new Promise<unknown>((resolve, reject) => {
        const id = nextId++;
        answers.set(id, (answer) => ("err" in answer ? reject(new Error(String(answer.err))) : resolve(answer.ok)));
        send({ id, cmd, kind: "json", body: JSON.stringify(body), label: "main" });
      });

    server = createServer((req, res) => {
      const { type, body } = serveDist(dist, req.url ?? "/");
      res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store" });
      res.end(body);
    });
    sockets = new WebSocketServer({ server, path: "/harness" });
    sockets.on("connection", (ws) => {
      const conn = nextConn++;
      ws.on("message", (data) => {
        const m = JSON.parse(String(data)) as { id: number; cmd: string; kind: string; body: string; label?: string };
        const id = nextId++;
        let body = m.body;
        if (m.kind === "raw") {
          const bytes = Buffer.from(m.body, "base64");
          body = bytes.toString("hex");
          if (m.cmd === "rpc_send") {
            try {
              requests.push(decode(new Uint8Array(bytes)) as Frame);
            } catch {
              // the backend answers the decoding error itself
            }
            for (const w of [...requestWatchers]) w();
          }
        }
        if (m.cmd === "rpc_init") {
          // Channel references are the page's own; the backend sees them
          // per connection.
          const args = JSON.parse(m.body) as { channel: unknown };
          const ref = `${conn}:${JSON.stringify(args.channel)}`;
          channelOwners.set(ref, ws);
          body = JSON.stringify({ ...args, channel: ref });
        }
        answers.set(id, (answer) => {
          const reply: Frame = { id: m.id };
          if ("err" in answer) reply.err = answer.err;
          else reply.ok = answer.ok;
          if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(reply));
        });
        send({ id, cmd: m.cmd, kind: m.kind, body, label: m.label ?? "main", headers: (m as { headers?: unknown }).headers ?? {} });
      });
    });
    const port = await new Promise<number>((resolve) => {
      server!.listen(0, "127.0.0.1", () => {
        const a = server!.address();
        resolve(typeof a === "object" && a ? a.port : 0);
      });
    });

    return {
      origin: `http://127.0.0.1:${port}`,
      identity,
      stateDir: join(scratch, "state"),
      connect: async (other) => {
        await command("harness_connect", { peer: other.stateDir });
      },
      requests,
      stderr: () => backend.output,
      waitForStderr: (text) => backend.waitForOutput(text),
      waitForRequests: (test, what) =>
        waitUntil(what, () => test(requests), (w) => {
          requestWatchers.add(w);
          return () => requestWatchers.delete(w);
        }),
      emit: (name, ...args) => send({ emit: name, args: Buffer.from(encode(args)).toString("hex") }),
      follow: (root) => command("harness_follow", { root }) as Promise<boolean>,
      pick: async (path) => {
        await command("harness_pick", { path });
      },
      stopCore: async () => {
        await core?.stop();
      },
      startCore,
      openPage: async (browser, path = "/", label = "main", options = {}) => {
        const context = await browser.newContext(options);
        context.setDefaultTimeout(WAIT_MS);
        context.setDefaultNavigationTimeout(WAIT_MS);
        await context.addInitScript(shimScript(port, label));
        const page = await context.newPage();
        await page.goto(`http://127.0.0.1:${port}${path}`, { waitUntil: "load" });
        return { context, page };
      },
      stop: stopAll,
    };
  } catch (e) {
    await stopAll();
    throw e;
  }
}

// Ends what a test file started, every step in turn whatever failed before
// it: a page that cannot close must not leave its node's processes running.
// A group of steps (an array) runs together. The first failure is thrown
// once every step has run.
export async function endAll(...steps: Array<(() => unknown) | Array<() => unknown>>): Promise<void> {
  const failures: unknown[] = [];
  for (const step of steps) {
    const group = Array.isArray(step) ? step : [step];
    for (const result of await Promise.allSettled(group.map(async (end) => end()))) {
      if (result.status === "rejected") failures.push(result.reason);
    }
  }
  if (failures.length > 0) throw failures[0];
}

// One harnessed node with a page of its own in Chromium, once the page
// reaches its backend and shows an identity.
export interface NodePage {
  node: HarnessNode;
  page: Page;
  // The page, the browser and the node, ended.
  stop(): Promise<void>;
}

// Should any step fail, what had started is ended before the failure is
// thrown.
export async function startNodePage(options: BrowserContextOptions = {}): Promise<NodePage> {
  const node = await startHarnessNode();
  let browser: Browser | undefined;
  let context: BrowserContext | undefined;
  const stop = () => endAll(() => context?.close(), () => browser?.close(), () => node.stop());
  try {
    browser = await launchChromium();
    const opened = await node.openPage(browser, "/", "main", options);
    context = opened.context;
    await connected(opened.page);
    return { node, page: opened.page, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Two harnessed nodes, A and B, each with a page of its own in one
// Chromium, once each page reaches its backend and shows an identity.
export interface NodePair {
  a: HarnessNode;
  b: HarnessNode;
  pa: Page;
  pb: Page;
  // A and B each other's contacts, once each page shows the other online.
  meet(): Promise<void>;
  // The pages, the browser and both nodes, ended.
  stop(): Promise<void>;
}

// Should any step fail, what had started is ended before the failure is
// thrown.
export async function startNodePair(options: BrowserContextOptions = {}): Promise<NodePair> {
  const started = await Promise.allSettled([startHarnessNode(), startHarnessNode()]);
  const nodes = started.flatMap((s) => (s.status === "fulfilled" ? [s.value] : []));
  const contexts: BrowserContext[] = [];
  let browser: Browser | undefined;
  const stop = () =>
    endAll(...contexts.map((c) => () => c.close()), () => browser?.close(), nodes.map((n) => () => n.stop()));
  try {
    const failed = started.find((s) => s.status === "rejected");
    if (failed) throw (failed as PromiseRejectedResult).reason;
    const [a, b] = nodes;
    browser = await launchChromium();
    const pages: Page[] = [];
    for (const n of nodes) {
      const { context, page } = await n.openPage(browser, "/", "main", options);
      contexts.push(context);
      await connected(page);
      pages.push(page);
    }
    const [pa, pb] = pages;
    const meet = async () => {
      await a.connect(b);
      await b.connect(a);
      for (const [page, other] of [[pa, b], [pb, a]] as const) {
        await page.waitForFunction(
          (uid) => (window as unknown as { ostrelStore: { state: { onlineUsers: Set<string> } } }).ostrelStore.state.onlineUsers.has(uid),
          other.identity,
          { timeout: WAIT_MS },
        );
      }
    };
    return { a, b, pa, pb, meet, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Chromium kept off the network, as the page tests run it.
export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM || "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
    headless: true,
  });
}
