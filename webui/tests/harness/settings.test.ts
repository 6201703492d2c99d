// Settings, the gatekeeper view and its question dialog in Chromium against
// a real backend, with a fake gatekeeper daemon on a scratch socket: the
// language switch, setting up backups (words shown once, a wrong check
// refused, the right one accepted), the sections the backend does not
// serve yet, the daemon's permissions and a question answered back to the
// daemon; screenshots of the three states in both themes and languages.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, type Server, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, WAIT_MS, type Frame, type HarnessNode } from "./harness";
import { setLook, SHOTS } from "./screens";

const WIDE = { width: 1200, height: 900 };

type Json = Record<string, unknown>;

// The daemon's side of the line protocol: one JSON request per connection,
// one JSON reply ({"ok": …} or {"error": …}).
class FakeGatekeeper {
  readonly dir = mkdtempSync(join(tmpdir(), "ostrel-gate-"));
  readonly path = join(this.dir, "gate.sock");
  readonly requests: Json[] = [];
  rules: Json[] = [
    { subject: "sha256:4f2a9c", resource: "net:example.org:443", verdict: "allow" },
    { subject: "sha256:77b1e0", resource: "file:/home/user/notes", verdict: "deny" },
  ];
  question: Json | undefined;
  private server: Server | undefined;
  private readonly watchers = new Set<() => void>();

  async start(): Promise<void> {
    this.server = createServer((socket: Socket) => {
      // A client that gave up on its request resets the line; like the
      // daemon, the fake serves the next one. The line reader passes the
      // socket's errors on as its own, so both are answered.
      socket.on("error", () => socket.destroy());
      const lines = createInterface({ input: socket });
      lines.on("error", () => socket.destroy());
      lines.once("line", (line) => {
        const req = JSON.parse(line) as Json;
        this.requests.push(req);
        socket.end(JSON.stringify({ ok: this.answer(req) }) + "\n");
        for (const w of [...this.watchers]) w();
      });
    });
    await new Promise<void>((r) => this.server!.listen(this.path, r));
  }

  private answer(req: Json): unknown {
    const args = (req.args ?? {}) as Json;
    switch (req.op) {
      case "ping":
        return { version: "fake 1.0" };
      case "rules.list":
        return this.rules;
      case "rules.revoke":
        this.rules = this.rules.filter((r) => r.subject !== args.subject || r.resource !== args.resource);
        return true;
      case "records.list":
        return ["run-1"];
      case "records.summary":
        return { events: 12, programs: 2, questions_after_baseline: 1, gates: { net: 3 } };
      case "ask.next":
        return this.question ?? {};
      case "ask.answer":
        if (this.question && args.id === this.question.id) this.question = undefined;
        return true;
      default:
        return null;
    }
  }

  waitFor(test: () => boolean, what: string): Promise<void> {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (!test()) return;
        clearTimeout(timer);
        this.watchers.delete(check);
        resolve();
      };
      const timer = setTimeout(() => (this.watchers.delete(check), reject(new Error(`timed out waiting for ${what}`))), WAIT_MS);
      this.watchers.add(check);
      check();
    });
  }

  async stop(): Promise<void> {
    await new Promise<void>((r) => (this.server ? this.server.close(() => r()) : r()));
    rmSync(this.dir, { recursive: true, force: true });
  }
}

let gate: FakeGatekeeper;
let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;

const ops = (op: string) => node.requests.filter((f: Frame) => f.op === op);
const byId = (id: string) => page.getByTestId(id);

async function shot(name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: "disabled", fullPage: true });
}

async function look(theme: "light" | "dark", locale: "en" | "fi"): Promise<void> {
  await setLook(page, theme, locale);
}

// Whether the element is whole inside the window.
async function inView(id: string): Promise<boolean> {
  return byId(id).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;
  });
}

async function dismissToasts(): Promise<void> {
  while ((await byId("toast-dismiss").count()) > 0) await byId("toast-dismiss").first().click();
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  gate = new FakeGatekeeper();
  await gate.start();
  node = await startHarnessNode({ env: { GATEKEEPER_SOCKET: gate.path } });
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: WIDE }));
  await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop(), () => gate?.stop()));

describe("settings", () => {
  it("switches the language from its own menu and tells the backend", async () => {
    await byId("nav-settings").click();
    await byId("settings").waitFor();
    expect(await byId("settings").locator("h1").textContent()).toBe("Settings");
    const before = ops("locale.set").length;
    await byId("settings-language").selectOption("fi");
    await page.locator('[data-testid="app-shell"][data-locale="fi"]').waitFor();
    expect(await byId("settings").locator("h1").textContent()).toBe("Asetukset");
    await node.waitForRequests((r) => r.filter((f) => f.op === "locale.set").length > before, "locale.set");
    expect(ops("locale.set").at(-1)!.args).toEqual(["fi"]);
    await byId("settings-language").selectOption("en");
    await page.locator('[data-testid="app-shell"][data-locale="en"]').waitFor();
  });

  it("devices, lending and backups kept by contacts are listed for the identity; the trash and syncs show their empty states", async () => {
    await page.locator('[data-testid="settings-lending"][data-state="ready"]').waitFor();
    await page.locator('[data-testid="backup-remote"][data-state="ready"]').waitFor();
    await page.locator('[data-testid="settings-devices"]:not([data-state])').waitFor();
    for (const op of ["lending.list", "backup.list", "appState.hosts"]) expect(ops(op).at(-1)!.args).toHaveLength(1);
    await byId("settings-trash-empty").waitFor();
    await page.locator('[data-testid="settings-sync"][data-stopped="0"]').waitFor();
    await byId("settings-notify-test").click();
    await node.waitForRequests((r) => r.some((f) => f.op === "notify.test"), "notify.test");
  });

  it("sets up backups: the words shown once, a wrong check refused, the right one accepted", async () => {
    await page.locator('[data-testid="settings-backup"][data-ready="false"]').waitFor();
    // The section starts below the fold of a short window; what the person
    // must read, and then type, comes into view as it appears.
    await page.setViewportSize({ width: WIDE.width, height: 560 });
    // The person scrolls until the button shows at the window's foot.
    await byId("backup-setup").evaluate((el) => el.scrollIntoView({ block: "end" }));
    await byId("backup-setup").click();
    await byId("backup-words").waitFor();
    const words = await byId("backup-words").locator("li").allTextContents();
    expect(words).toHaveLength(12);
    await expect.poll(() => inView("backup-words")).toBe(true);
    await page.screenshot({ path: join(SHOTS, "settings-backup-words-in-view.png"), animations: "disabled" });
    await page.setViewportSize(WIDE);
    await shot("settings-backup-words");
    await byId("backup-words-done").click();
    await byId("backup-check").waitFor();
    const inputs = byId("backup-check").locator("input[data-position]");
    expect(await inputs.count()).toBe(3);
    await expect.poll(() => inView("backup-check")).toBe(true);
    expect(await inputs.first().evaluate((el) => el === document.activeElement)).toBe(true);
    const positions = await inputs.evaluateAll((els) => els.map((e) => Number((e as HTMLElement).dataset.position)));

    // One word wrong: refused, the words stay to be checked.
    for (const [i, p] of positions.entries()) await inputs.nth(i).fill(i === 0 ? (words[p] === "zoo" ? "abandon" : "zoo") : words[p]);
    await byId("backup-check-submit").click();
    await byId("backup-error").waitFor();
    expect(await byId("backup-check").isVisible()).toBe(true);
    await node.waitForRequests((r) => r.some((f) => f.op === "backup.confirm"), "backup.confirm");

    // All right (in another case and spacing): accepted, backups are ready.
    for (const [i, p] of positions.entries()) await inputs.nth(i).fill(` ${words[p].toUpperCase()} `);
    await byId("backup-check-submit").click();
    await page.locator('[data-testid="settings-backup"][data-ready="true"]').waitFor();
    expect(await byId("backup-words").count()).toBe(0);
    await expect.poll(() => byId("backup-to-file").isEnabled()).toBe(true);
    // The words went out only in the secret methods and never into storage.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    for (const w of new Set(words)) expect(stored.includes(` ${w} `)).toBe(false);
    expect(node.stderr().includes(words.join(" "))).toBe(false);
  });

  it("developer mode is kept in the local settings and shows the app map built from the source", async () => {
    await byId("settings-dev-mode").check();
    await byId("settings-section-developer").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("ostrel.devMode"))).toBe("1");
    await byId("app-map-counts").waitFor();
    const served = (await page.evaluate(() => fetch("/app-map.json").then((r) => r.json()))) as { states: { id: string }[] };
    expect(Number(await byId("app-map-counts").getAttribute("data-states"))).toBe(served.states.length);
    for (const id of ["shell", "view:settings", "view:gate", "modal:GateAskDialog"]) expect(served.states.map((st) => st.id)).toContain(id);
    // The ask dialog is reached from the shell, so it is no orphan.
    await byId("app-map-expandAll").check();
    await byId("app-map-state-modal:GateAskDialog").waitFor();
    expect(await byId("app-map-state-modal:GateAskDialog").getAttribute("data-unreached")).toBe("false");
    await byId("app-map-filter").fill("backup-setup");
    expect(await byId("app-map-state-view:settings").textContent()).toContain("backup-setup");
    await shot("settings-app-map");
    await byId("settings-dev-mode").uncheck();
    await byId("settings-section-developer").waitFor({ state: "detached" });
  });
});

describe("gatekeeper", () => {
  it("shows the daemon, its permissions and recordings; a revoke asks first and reaches the daemon", async () => {
    await byId("nav-gate").click();
    await page.locator('[data-testid="gate-ping"][data-running="true"]').waitFor();
    await byId("gate-rule-1").waitFor();
    expect(await byId("gate-rule-0").textContent()).toContain("net:example.org:443");
    await byId("gate-record-run-1").click();
    await byId("gate-summary-run-1").waitFor();
    expect(await byId("gate-summary-run-1").textContent()).toContain("12 events");

    await byId("gate-revoke-1").click();
    await byId("gate-revoke-cancel-1").click();
    expect(gate.requests.some((r) => r.op === "rules.revoke")).toBe(false);
    await byId("gate-revoke-1").click();
    await byId("gate-revoke-confirm-1").click();
    await gate.waitFor(() => gate.requests.some((r) => r.op === "rules.revoke"), "rules.revoke");
    expect(gate.requests.find((r) => r.op === "rules.revoke")!.args).toEqual({ subject: "sha256:77b1e0", resource: "file:/home/user/notes" });
    await byId("gate-rule-1").waitFor({ state: "detached" });
  });

  it("a question from the daemon shows the dialog; the answer reaches the daemon once and the dialog goes", async () => {
    gate.question = { id: 41, comm: "curl", subject: "sha256:4f2a9c", gate: "net", resource: "api.example.org:443", expires_in_secs: 90 };
    await byId("gate-ask").waitFor();
    expect(await byId("gate-ask-wants").textContent()).toBe("curl asks for net access to api.example.org:443");
    await page.locator('[data-testid="gate-ask-expiry"][data-expired="false"]').waitFor();
    await shot("gate-ask-en-light");
    await byId("gate-ask-once").click();
    await gate.waitFor(() => gate.requests.some((r) => r.op === "ask.answer"), "ask.answer");
    await byId("gate-ask").waitFor({ state: "detached" });
    expect(gate.requests.filter((r) => r.op === "ask.answer").map((r) => r.args)).toEqual([{ id: 41, answer: "once" }]);
  });
});

describe("screenshots", () => {
  it("settings, gatekeeper and the question in both themes and languages", async () => {
    await dismissToasts();
    let id = 100;
    for (const [theme, locale] of [["light", "en"], ["dark", "en"], ["light", "fi"], ["dark", "fi"]] as const) {
      await look(theme, locale);
      await byId("nav-settings").click();
      await page.locator('[data-testid="settings-backup"][data-ready="true"]').waitFor();
      await byId("settings-trash-empty").waitFor();
      // The whole page: the main area scrolls, so the window grows for it.
      await page.setViewportSize({ width: WIDE.width, height: 2000 });
      await shot(`settings-${locale}-${theme}`);
      await page.setViewportSize(WIDE);
      await byId("nav-gate").click();
      await byId("gate-rule-0").waitFor();
      await shot(`gate-${locale}-${theme}`);
      gate.question = { id: id++, comm: "backup-tool", subject: "sha256:9d0c11", gate: "file", resource: "/home/user/Documents", expires_in_secs: 60 };
      await byId("gate-ask").waitFor();
      await shot(`gate-ask-${locale}-${theme}`);
      await byId("gate-ask-deny").click();
      await byId("gate-ask").waitFor({ state: "detached" });
    }
    await look("light", "en");
  });
});
