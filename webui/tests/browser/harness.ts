import { spawn, type ChildProcess } from "node:child_process";
import { createServer, type Server } from "node:http";
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions } from "playwright-core";

// Chromium kept off the network: no background services, no updates, no
// name lookups; the pages under test live on loopback.
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM || "/usr/bin/chromium",
    args: CHROMIUM_ARGS,
    headless: true,
  });
}

// A context whose waits (navigation, locators) have the generous deadline
// of every event a test waits for.
export async function newContext(browser: Browser, options: BrowserContextOptions = {}): Promise<BrowserContext> {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(120_000);
  context.setDefaultNavigationTimeout(120_000);
  return context;
}

export interface AssetServer {
  origin: string;
  stop(): Promise<void>;
}

// Starts the program's asset server (built with the shell) and waits for
// the port it prints.
export function startAssetServer(): Promise<AssetServer> {
  const exe = process.env.OSTREL_ASSET_SERVER;
  if (!exe) throw new Error("OSTREL_ASSET_SERVER names no asset server binary (ctest sets it)");
  const child: ChildProcess = spawn(exe, [], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("asset server printed no port within 120 s")), 120_000);
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`asset server ended early (${code})`)));
    child.stdout!.on("data", (chunk) => {
      out += chunk;
      const m = /port (\d+)\n/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      resolve({
        origin: `http://127.0.0.1:${m[1]}`,
        stop: () =>
          new Promise<void>((done) => {
            if (child.exitCode !== null) return done();
            child.removeAllListeners("exit");
            child.on("exit", () => done());
            child.stdin!.end();
            child.kill("SIGTERM");
          }),
      });
    });
  });
}

// A second origin that counts what it is asked for and answers with a
// one-pixel PNG.
export interface CountingServer {
  origin: string;
  requests: string[];
  stop(): Promise<void>;
}

const PIXEL = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

export function startCountingServer(): Promise<CountingServer> {
  const requests: string[] = [];
  const server: Server = createServer((req, res) => {
    requests.push(req.url ?? "");
    res.writeHead(200, { "Content-Type": "image/png", "Access-Control-Allow-Origin": "*" });
    res.end(PIXEL);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const addr = server.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      resolve({
        origin: `http://127.0.0.1:${port}`,
        requests,
        stop: () => new Promise<void>((done) => server.close(() => done())),
      });
    });
  });
}
