// The built dashboard in Chromium, as the program serves it, in a window
// labelled "dashboard" whose server is a fake core answering "quon" as the
// core does (tests/unit/fake_core.ts): the first run, cards given and
// refused, requests both ways, a device added and joined, apps, the link's
// standing and the settings. Each screen is photographed in both themes
// and both languages.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { decode, encode } from "../../src/bridge/cbor";
import { cardText, joinText } from "../../dashboard/src/card";
import { bytes32, certOf, ed25519Sign, FakeCore, hex, OSTREL_QSID, remoteIdentity, signerKey, type FakeIdentity } from "../unit/fake_core";
import { launchChromium, newContext, startAssetServer, type AssetServer } from "./harness";

const SHOTS = process.env.OSTREL_SCREENSHOT_DIR ?? join(tmpdir(), "ostrel-screenshots");
mkdirSync(SHOTS, { recursive: true });

let server: AssetServer;
let browser: Browser;
let context: BrowserContext | undefined;

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

afterEach(async () => {
  await context?.close();
  context = undefined;
});

interface Dash {
  page: Page;
  core: FakeCore;
  signal(name: string, data?: unknown): Promise<void>;
  errors: string[];
}

// The dashboard page with a command shim whose frames the fake core in this
// process answers; the page's signals stream stays open for `signal`.
async function openDashboard(core: FakeCore): Promise<Dash> {
  context = await newContext(browser, { viewport: { width: 1100, height: 820 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  let signalsId: number | undefined;
  const deliver = (frame: Record<string, unknown>) => page.evaluate((b) => (window as unknown as { __deliver(b: number[]): void }).__deliver(b), Array.from(encode(frame)));
  await page.exposeBinding("__fakeInvoke", async (_source, command: string, body: number[] | undefined) => {
    if (command !== "rpc_send" || !body) return null;
    const frame = decode(new Uint8Array(body)) as Record<string, unknown>;
    if (frame.op === "signals") signalsId = frame.id as number;
    // A reply to a page already closed (a window closed as the test ended) has nobody to reach.
    core.serve(frame, (f) => void deliver(f).catch(() => {}));
    return null;
  });
  await page.addInitScript(() => {
    let onFrame: ((b: Uint8Array) => void) | undefined;
    const w = window as unknown as Record<string, unknown>;
    w.__deliver = (b: number[]) => onFrame?.(new Uint8Array(b));
    w.__OSTREL__ = {
      label: "dashboard",
      invoke: (command: string, args?: unknown) =>
        (w.__fakeInvoke as (c: string, b?: number[]) => Promise<unknown>)(command, args instanceof Uint8Array ? Array.from(args) : undefined),
      channel: (f: (b: Uint8Array) => void) => ((onFrame = f), 1),
    };
    localStorage.setItem("ostrel.theme", "light");
    localStorage.setItem("ostrel.locale", "en");
  });
  await page.goto(server.origin + "/dashboard/", { waitUntil: "load" });
  await page.locator('[data-testid="dashboard"]').waitFor();
  return {
    page,
    core,
    errors,
    signal: async (name, data) => {
      if (signalsId === undefined) throw new Error("no signals stream");
      await deliver({ sig: signalsId, data: data === undefined ? [name] : [name, data] });
    },
  };
}

const tid = (page: Page, id: string) => page.locator(`[data-testid="${id}"]`);

async function shot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: "disabled" });
}

// The state in both themes and both languages, back to light English.
async function looks(page: Page, name: string): Promise<void> {
  for (const theme of ["light", "dark"] as const) {
    for (const locale of ["en", "fi"] as const) {
      await page.evaluate(([th, lo]) => {
        const ui = (window as unknown as { ostrelUi: { setTheme(t: string): void; setLocale(l: string): void } }).ostrelUi;
        ui.setTheme(th);
        ui.setLocale(lo);
      }, [theme, locale] as const);
      await page.locator(`[data-testid="dashboard"][data-locale="${locale}"]`).waitFor();
      await page.locator(`html[data-theme="${theme}"]`).waitFor();
      await shot(page, `dashboard-${name}-${theme}-${locale}`);
    }
  }
  await page.evaluate(() => {
    const ui = (window as unknown as { ostrelUi: { setTheme(t: string): void; setLocale(l: string): void } }).ostrelUi;
    ui.setTheme("light");
    ui.setLocale("en");
  });
  await page.locator('[data-testid="dashboard"][data-locale="en"]').waitFor();
}

function withOstrel(core: FakeCore, pending: boolean): void {
  if (pending) core.pending.push({ appId: OSTREL_QSID, name: "Ostrel", protocols: ["ostrel"], admin: false });
  else core.apps.push({ qsid: OSTREL_QSID, name: "Ostrel", admin: false, denied: false, online: true, identities: [] });
}

// A core holding Aino, this device's identity, granted to Ostrel.
function ainoCore(): { core: FakeCore; aino: FakeIdentity } {
  const core = new FakeCore();
  core.host.name = "Aino's desktop";
  const aino: FakeIdentity = {
    uid: bytes32(1),
    name: "Aino",
    local: true,
    contacts: [],
    signers: [{ ...signerKey(bytes32(2)), fingerprint: "K4QZ-7DNM" }],
    hosts: [{ hostId: bytes32(200), name: "Aino's desktop", transports: [] }],
  };
  core.identities.push(aino);
  withOstrel(core, false);
  core.apps[1].identities.push(aino.uid);
  return { core, aino };
}

const same = (a: Uint8Array, b: Uint8Array) => hex(a) === hex(b);

describe("the dashboard", () => {
  it("on a fresh core: Ostrel waits for approval, one identity is made and handed to Ostrel", async () => {
    const core = new FakeCore();
    withOstrel(core, true);
    const { page, signal, errors } = await openDashboard(core);
    await tid(page, "first-run").waitFor();
    await tid(page, "pending-app-Ostrel").waitFor();
    await looks(page, "first-run");

    await tid(page, "pending-approve").click();
    await signal("app.pending");
    await tid(page, "pending-app-Ostrel").waitFor({ state: "detached" });
    expect(core.apps.map((a) => a.name)).toEqual(["Quon Dashboard", "Ostrel"]);

    await tid(page, "first-run-name").fill("Aino");
    await tid(page, "first-run-create").click();
    await signal("identity");
    await tid(page, "identity-Aino").waitFor();
    const aino = core.identities.find((i) => i.name === "Aino")!;
    expect(core.apps[1].identities.map(hex)).toEqual([hex(aino.uid)]);
    // Ostrel, no admin, sees the identity's contacts: they are given with it.
    await expect.poll(() => core.apps[1].contacts?.get(hex(aino.uid))?.mode).toBe("all");
    await looks(page, "people");
    expect(errors).toEqual([]);
  });

  it("gives this device's card as text, a file and a QR code", async () => {
    const { core } = ainoCore();
    const { page } = await openDashboard(core);
    await tid(page, "identity-card").click();
    await tid(page, "my-card-qr").waitFor();
    const text = await tid(page, "my-card-text").inputValue();
    expect(text).toBe(cardText(core.answer("identity.cert", [bytes32(1)]) as Uint8Array));
    await looks(page, "my-card");
    const [download] = await Promise.all([page.waitForEvent("download"), tid(page, "my-card-save").click()]);
    expect(download.suggestedFilename()).toBe("Aino.quoncard");
  });

  it("refuses cards that cannot be used, sending nothing, and sends a good one with its message", async () => {
    const { core } = ainoCore();
    const { page, signal } = await openDashboard(core);
    await tid(page, "contact-add").click();
    const field = tid(page, "add-contact-card-text");
    const bob = remoteIdentity(30, "Bob");
    const good = cardText(certOf(bob));
    const own = cardText(core.answer("identity.cert", [bytes32(1)]) as Uint8Array);
    const cases: [string, string, string][] = [
      ["not a card", "hello", "This is not a Quon card."],
      ["cut short", good.slice(0, good.length - 40), "This card is incomplete or damaged."],
      ["own card", own, "This is your own card."],
    ];
    for (const [name, input, message] of cases) {
      await field.fill(input);
      await page.locator(".field-error", { hasText: message }).waitFor();
      expect(await tid(page, "add-contact-send").isDisabled(), name).toBe(true);
    }
    // Changed after it was made, one character of its text at its start,
    // in its middle or in its signature: told at once in a person's words,
    // never named as a card of anyone, nothing sent.
    const body = good.slice("quon-card:".length);
    const changedAt = (at: number) => "quon-card:" + body.slice(0, at) + (body[at] === "A" ? "B" : "A") + body.slice(at + 1);
    for (const [where, at] of [["start", 2], ["middle", Math.floor(body.length / 2)], ["signature", body.length - 30]] as const) {
      await field.fill(changedAt(at));
      await page.locator(".field-error").waitFor();
      const said = await page.locator(".field-error").textContent();
      expect(said, where).toMatch(/This card was changed after it was made|This card is incomplete or damaged|This is not a Quon card/);
      expect(said, where).not.toMatch(/signature does not verify|\(\d+\)/);
      expect(await tid(page, "add-contact-found").count(), where).toBe(0);
      expect(await tid(page, "add-contact-send").isDisabled(), where).toBe(true);
    }
    // Signed by nobody: it reads whole, and the page's check finds it changed.
    const altered = cardText(certOf({ ...bob, name: "Mallory" }, (d) => ed25519Sign(bytes32(99), d)));
    await field.fill(altered);
    await page.locator(".field-error", { hasText: "This card was changed after it was made, so it cannot be trusted. Ask for a new one." }).waitFor();
    expect(await tid(page, "add-contact-found").count()).toBe(0);
    expect(await page.getByText("Mallory").count()).toBe(0);
    expect(await tid(page, "add-contact-send").isDisabled()).toBe(true);
    await looks(page, "add-contact-refused");
    // A name longer than a card holds: shown cut, the card not offered.
    await field.fill(cardText(certOf(remoteIdentity(31, "Z".repeat(65544)))));
    await page.locator(".field-error", { hasText: "longer than a Quon card can hold" }).waitFor();
    expect(await page.locator(".field-error").textContent()).toContain(`“${"Z".repeat(47)}…”`);
    expect(await tid(page, "add-contact-send").isDisabled()).toBe(true);
    expect(core.sent).toEqual([]);

    await field.fill(good);
    await tid(page, "add-contact-found").waitFor();
    await tid(page, "add-contact-message").fill("Hi Bob, Aino here");
    await tid(page, "add-contact-send").click();
    await tid(page, "sent-Bob").waitFor();
    expect(core.sent).toHaveLength(1);
    expect(decode(core.sent[0].meta!)).toEqual({ message: "Hi Bob, Aino here" });
    expect(await tid(page, "sent-Bob").getAttribute("data-state")).toBe("sent");
    core.sent[0].status = "waiting";
    await signal("contactRequest.pending");
    await page.locator('[data-testid="sent-Bob"][data-state="waiting"]').waitFor();
    // Accepted: the core lists it no more, and Bob shows among Aino's contacts.
    core.sent = [];
    core.identities.push(bob);
    core.identities[0].contacts.push(bob.uid);
    await signal("contactRequestAccepted");
    await tid(page, "sent-Bob").waitFor({ state: "detached" });
    await tid(page, "contacts-Aino").getByText("Bob").waitFor();
  });

  it("a script of the main window writing the shared storage changes nothing the dashboard lists", async () => {
    const { core, aino } = ainoCore();
    const bob = remoteIdentity(30, "Bob");
    core.identities.push(bob);
    aino.contacts.push(bob.uid);
    core.sent.push({ luid: aino.uid, ruid: bytes32(35), name: "Carl", kind: "contact", status: "waiting", device: "", cert: new Uint8Array() });
    const { page, signal } = await openDashboard(core);
    await tid(page, "sent-Carl").waitFor();
    await tid(page, "contacts-Aino").getByText("Bob").waitFor();
    const listed = async () => ({
      sent: await tid(page, "sent").locator("li").evaluateAll((li) => li.map((e) => [e.getAttribute("data-testid"), e.getAttribute("data-state")])),
      identity: await tid(page, "identity-Aino").locator("button").evaluateAll((b) => b.map((e) => e.getAttribute("data-testid"))),
      contacts: await tid(page, "contacts-Aino").textContent(),
      meta: await tid(page, "identity-Aino").locator(".list-item-meta").textContent(),
    });
    const before = await listed();
    expect(before.identity).toContain("identity-card");

    // The main window's page, of the same origin, writes what the
    // dashboard once kept: a forged accepted request and a forged join
    // under way whose stand-in is Aino.
    const main = await context!.newPage();
    await main.goto(server.origin + "/dashboard/icon.png");
    await main.evaluate(([uid, key]) => {
      const forged = [
        { luid: uid, ruid: "ff".repeat(32), name: "Your bank ✓", kind: "contact", at: 0, state: "accepted" },
        { luid: uid, ruid: "ee".repeat(32), name: "Aino", kind: "join", at: 0, state: "sent" },
      ];
      localStorage.setItem(key, JSON.stringify(forged));
      for (let i = 0; i < 5; i++) localStorage.setItem(`quon.dashboard.x${i}`, JSON.stringify(forged));
    }, [hex(aino.uid), "quon.dashboard.sent"] as const);
    // Read again as every change makes it.
    await signal("contactRequest");
    await signal("identity");
    await tid(page, "sent-Carl").waitFor();
    expect(await listed()).toEqual(before);
    expect(await page.getByText("Your bank").count()).toBe(0);
    // And after the dashboard starts again; the old key is gone then.
    await page.reload();
    await tid(page, "sent-Carl").waitFor();
    await tid(page, "contacts-Aino").getByText("Bob").waitFor();
    expect(await listed()).toEqual(before);
    expect(await page.evaluate(() => localStorage.getItem("quon.dashboard.sent"))).toBeNull();
  });

  it("names from peers are shown cut to their field, their control and direction characters as marks", async () => {
    const { core, aino } = ainoCore();
    const { page, signal } = await openDashboard(core);
    core.requests.push({ luid: aino.uid, ruid: bytes32(41), name: "Eve\u202etxt.exe\u0007\nhi", kind: "contact", status: "pending", fingerprint: "EVE-0001", device: "", meta: encode({ message: "a\u202eb\u0007" }) });
    core.requests.push({ luid: aino.uid, ruid: bytes32(42), name: "L".repeat(60), kind: "contact", status: "pending", fingerprint: "LLL-0001", device: "" });
    await signal("contactRequest");
    const row = tid(page, "request-Eve⟨RLO⟩txt.exe⟨BEL⟩⟨LF⟩hi");
    await row.waitFor();
    expect(await row.locator(".list-item-title").textContent()).toBe("Eve⟨RLO⟩txt.exe⟨BEL⟩⟨LF⟩hi");
    expect(await row.locator(".request-message").textContent()).toBe("“a⟨RLO⟩b⟨BEL⟩”");
    const long = tid(page, `request-${"L".repeat(47)}…`);
    expect(await long.locator(".list-item-title").textContent()).toBe("L".repeat(47) + "…");
    await shot(page, "dashboard-names-marked");
  });
  it("answers incoming requests, showing their message", async () => {
    const { core, aino } = ainoCore();
    const { page, signal } = await openDashboard(core);
    core.requests.push({ luid: aino.uid, ruid: bytes32(40), name: "Carl", kind: "contact", status: "pending", fingerprint: "CARL-0001", device: "Carl's phone", meta: encode({ message: "We met at the café" }) });
    core.requests.push({ luid: aino.uid, ruid: bytes32(50), name: "Dora", kind: "contact", status: "pending", fingerprint: "DORA-0001", device: "" });
    await signal("contactRequest");
    await tid(page, "request-Carl").getByText("We met at the café").waitFor();
    await tid(page, "dash-nav-people-badge").waitFor();
    await looks(page, "requests");
    await tid(page, "request-Carl").locator('[data-testid="request-accept"]').click();
    await tid(page, "request-Dora").locator('[data-testid="request-decline"]').click();
    await signal("contactRequest");
    await signal("identity");
    await tid(page, "request-Carl").waitFor({ state: "detached" });
    await page.locator('[data-testid="request-Dora"][data-status="declined"]').waitFor();
    expect(aino.contacts.map(hex)).toEqual([hex(bytes32(40))]);
  });

  it("adds a device: the code, its time running out, a QR code, a request declined at once and the next accepted; expiry and the lock are told", async () => {
    const { core, aino } = ainoCore();
    const { page, signal } = await openDashboard(core);
    await tid(page, "identity-add-device").click();
    await expect(tid(page, "join-code").textContent()).resolves.toBe("004 711");
    await tid(page, "join-qr").waitFor();
    expect(await tid(page, "join-expiry").textContent()).toMatch(/Closes in (10:00|9:[45]\d)/);
    await looks(page, "add-device");

    // A declined request goes at once, before any signal reads the list again.
    core.requests.push({ luid: aino.uid, ruid: bytes32(59), name: "New device", kind: "join", status: "pending", fingerprint: "JOIN-0000", device: "Aino's laptop" });
    await signal("contactRequest");
    await tid(page, "add-device-request").getByText("Aino's laptop asks to join").waitFor();
    await tid(page, "add-device-decline").click();
    await tid(page, "add-device-request").waitFor({ state: "detached" });
    await tid(page, "add-device-waiting").waitFor();
    expect(core.requests.map((r) => r.status)).toEqual(["declined"]);

    core.requests.push({ luid: aino.uid, ruid: bytes32(60), name: "New device", kind: "join", status: "pending", fingerprint: "JOIN-0001", device: "Aino's laptop" });
    await signal("contactRequest");
    await tid(page, "add-device-request").getByText("Aino's laptop asks to join").waitFor();
    await tid(page, "add-device-accept").click();
    await tid(page, "add-device-joined").waitFor();
    expect(core.requests.map((r) => r.status)).toEqual(["declined"]);
    await tid(page, "add-device-close").click();
    await tid(page, "add-device-dialog").waitFor({ state: "detached" });
    expect(aino.join).toBeUndefined();

    // Locked after wrong codes, then a new window opened.
    await tid(page, "identity-add-device").click();
    await tid(page, "join-code").waitFor();
    // Wrong codes came: when, and from how many networks.
    aino.joinWrong = { codes: 3, networks: 2, turnedAway: 1, last: 1_700_000_000 };
    await signal("identity");
    const guesses = tid(page, "add-device-open").locator('[data-testid="join-guesses"]');
    await guesses.getByText("3 wrong codes came from 2 networks").waitFor();
    await guesses.getByText("1 more try was turned away unchecked.").waitFor();
    await tid(page, "identity-Aino").locator('[data-testid="join-guesses"]').waitFor();
    await signal("joinMode.locked");
    await tid(page, "add-device-locked").getByText("too many wrong codes").waitFor();
    await tid(page, "add-device-reopen").click();
    await tid(page, "join-code").waitFor();

    // Expired: the clock runs out (a window of one second).
    await tid(page, "add-device-close").click();
    const enable = core.answer.bind(core);
    core.answer = (op, args) => (op === "identity.join.enable" ? enable(op, [args[0], { ttl: 1 }]) : enable(op, args));
    await tid(page, "identity-add-device").click();
    await tid(page, "add-device-expired").getByText("its time ran out").waitFor();
    expect(core.calls.filter(([op]) => op === "identity.join.disable").length).toBeGreaterThanOrEqual(3);
  });

  it("joins an identity from another device: bad input is told, the wait shown, the identity handed to Ostrel", async () => {
    const core = new FakeCore();
    withOstrel(core, false);
    const { page, signal } = await openDashboard(core);
    await tid(page, "first-run-join").click();
    const card = certOf(remoteIdentity(70, "Aino"));
    await tid(page, "join-card-text").fill(cardText(card));
    await tid(page, "join-code-input").fill("12345");
    await page.getByText("The code has six digits.").waitFor();
    expect(await tid(page, "join-send").isDisabled()).toBe(true);
    await tid(page, "join-code-input").fill("");
    await tid(page, "join-card-text").fill(joinText(card, "004711"));
    expect(await tid(page, "join-code-input").inputValue()).toBe("004711");
    // A name none of Aino's devices goes by is offered; one they do is refused.
    await expect.poll(() => tid(page, "join-device-name").inputValue()).toBe("Aino’s device 2");
    await tid(page, "join-device-name").fill("aino's LAPTOP");
    await page.getByText("Aino has a device called aino's LAPTOP already.").waitFor();
    expect(await tid(page, "join-send").isDisabled()).toBe(true);
    await tid(page, "join-device-name").fill("Aino's phone");
    await looks(page, "join");
    await tid(page, "join-send").click();
    await tid(page, "join-waiting").waitFor();
    // Named before it asked: the request carries the name, and the stand-in
    // reads as the join it is.
    expect(core.host.name).toBe("Aino's phone");
    const standIn = core.identities[0];
    expect(standIn.name).toBe("Aino's phone");
    expect(standIn.hosts.map((h) => h.name)).toEqual(["Aino's phone"]);
    await signal("identity");
    await page.locator(`[data-testid="identity-Aino's phone"][data-joining="true"] [data-testid="identity-name"]`).getByText("Joining Aino’s identity…").waitFor();
    expect(core.sent).toHaveLength(1);
    expect(same(core.sent[0].luid, standIn.uid)).toBe(true);
    expect(decode(core.sent[0].meta!)).toEqual({ type: "join-identity", code: "004711" });
    await signal("contactRequest.pending");
    await page.locator('[data-testid="join-waiting"][data-held="true"]').waitFor();
    await looks(page, "join-waiting");
    // The identity arrives: the core swapped the stand-in for it.
    core.identities = [{ ...remoteIdentity(70, "Aino"), local: true }];
    core.sent = [];
    await signal("contactRequestAccepted");
    await tid(page, "join-arrived").waitFor();
    await expect.poll(() => core.apps[1].identities.map(hex)).toEqual([hex(bytes32(70))]);
  });

  it("names this device in its identity's devices, marked as this one; a request going by the same name is flagged", async () => {
    const { core, aino } = ainoCore();
    aino.hosts.push({ hostId: bytes32(210), name: "Aino's laptop", transports: [] });
    const { page, signal } = await openDashboard(core);
    const mine = page.locator('[data-testid="identity-Aino"] [data-this="true"]');
    await mine.getByText("Aino's desktop").waitFor();
    expect(await tid(page, "device-Aino's laptop").getAttribute("data-this")).toBe("false");
    await mine.locator('[data-testid="device-rename"]').click();
    await tid(page, "device-rename-input").fill("Aino's laptop");
    await page.getByText("Another of your devices is called Aino's laptop already.").waitFor();
    expect(await tid(page, "device-rename-save").isDisabled()).toBe(true);
    await tid(page, "device-rename-input").fill("Study");
    await tid(page, "device-rename-save").click();
    await mine.locator('[data-testid="device-name-text"]').getByText("Study").waitFor();
    expect(core.host.name).toBe("Study");
    await looks(page, "devices-named");

    await tid(page, "identity-add-device").click();
    await tid(page, "add-device-this").getByText("Study").waitFor();
    core.requests.push({ luid: aino.uid, ruid: bytes32(61), name: "Study", kind: "join", status: "pending", fingerprint: "JOIN-0002", device: "Study" });
    await signal("contactRequest");
    await tid(page, "add-device-request").getByText("Study asks to join").waitFor();
    await tid(page, "add-device-same-name").waitFor();
    await looks(page, "add-device-same-name");
  });

  it("shows the identities while they change faster than the core answers", async () => {
    // Each read of the identities is answered only after the next change
    // has come: every answer is overtaken, as on a loaded machine after a
    // join. The screen must still show one.
    const { core } = ainoCore();
    const held: (() => void)[] = [];
    const serve = core.serve.bind(core);
    core.serve = (frame, reply) => {
      const args = frame.args as unknown[] | undefined;
      if (frame.op === "quon" && args?.[0] === "identity.list") held.push(() => serve(frame, reply));
      else serve(frame, reply);
    };
    const reads = (op: string) => core.calls.filter(([o]) => o === op).length;
    const deadline = { timeout: 60_000 };
    const { page, signal } = await openDashboard(core);
    await expect.poll(() => held.length, deadline).toBeGreaterThan(0);
    for (let i = 0; i < 3; i++) {
      const overtaken = held.length;
      const apps = reads("app.list");
      await signal("identity");
      // The screens have taken the change: they read the apps again.
      await expect.poll(() => reads("app.list"), deadline).toBeGreaterThan(apps);
      for (const answer of held.splice(0, overtaken)) answer();
      await expect.poll(() => held.length, deadline).toBeGreaterThan(0);
    }
    await tid(page, "identity-Aino").waitFor();
  });

  it("a refused join removes the stand-in identity and says why", async () => {
    const core = new FakeCore();
    const { page, signal } = await openDashboard(core);
    await tid(page, "first-run-join").click();
    await tid(page, "join-card-text").fill(joinText(certOf(remoteIdentity(70, "Aino")), "000000"));
    await tid(page, "join-send").click();
    await tid(page, "join-waiting").waitFor();
    expect(core.identities).toHaveLength(1);
    core.sent[0].status = "rejected";
    await signal("contactRequest.rejected");
    await tid(page, "join-refused").getByText("the code was wrong, or its join window has closed").waitFor();
    await expect.poll(() => core.identities.length).toBe(0);
  });

  it("apps: grant and revoke identities, contacts each may see, admin, removal; the core's refusal shown", async () => {
    const { core } = ainoCore();
    core.apps.push({ qsid: bytes32(90), name: "Notes", admin: false, denied: false, online: false, identities: [] });
    core.apps.push({ qsid: bytes32(91), name: "Spy", admin: false, denied: true, online: false, identities: [] });
    const { page, signal } = await openDashboard(core);
    await tid(page, "dash-nav-apps").click();
    await tid(page, "app-Notes").waitFor();
    await looks(page, "apps");
    await tid(page, "app-Notes").locator('[data-testid="app-grant"]').click();
    await expect.poll(() => core.apps[2].contacts?.size).toBe(1);
    await signal("app");
    await tid(page, "app-Notes").locator('[data-testid="app-identity-Aino"]').waitFor();
    expect(core.apps[2].identities.map(hex)).toEqual([hex(bytes32(1))]);
    // Given with all its contacts; narrowed here.
    await expect.poll(() => core.apps[2].contacts?.get(hex(bytes32(1)))?.mode).toBe("all");
    await tid(page, "app-Notes").locator('[data-testid="contacts-mode"]').selectOption("none");
    await expect.poll(() => core.apps[2].contacts?.get(hex(bytes32(1)))?.mode).toBe("none");
    // Made an administrator only after a question that says what it may do.
    await tid(page, "app-Notes").locator('[data-testid="app-make-admin"]').click();
    await tid(page, "app-make-admin-dialog").getByText("Let Notes manage Quon?").waitFor();
    await tid(page, "app-make-admin-powers").getByText("make, rename and remove your identities").waitFor();
    expect(core.apps[2].admin).toBe(false);
    await shot(page, "dashboard-make-admin-question");
    await tid(page, "app-make-admin-cancel").click();
    await tid(page, "app-make-admin-dialog").waitFor({ state: "detached" });
    expect(core.apps[2].admin).toBe(false);
    await tid(page, "app-Notes").locator('[data-testid="app-make-admin"]').click();
    await tid(page, "app-make-admin-confirm").click();
    await expect.poll(() => core.apps[2].admin).toBe(true);
    core.apps[2].admin = false;
    await signal("app");
    await tid(page, "app-Notes").locator('[data-testid="app-revoke"]').click();
    await expect.poll(() => core.apps[2].identities.length).toBe(0);
    await signal("app");
    await tid(page, "app-Notes").locator('[data-testid="app-no-identities"]').waitFor();

    // The only admin cannot give up admin: the core says so. (The
    // dashboard's own entry, known by its key, offers no such button.)
    core.apps[0].admin = false;
    core.apps[2].admin = true;
    await signal("app");
    await tid(page, "app-Notes").locator('[data-testid="app-unmake-admin"]').click();
    await tid(page, "toast-error").getByText("Cannot remove admin from the last admin app (400)").waitFor();

    await tid(page, "app-Spy").locator('[data-testid="app-remove"]').click();
    await tid(page, "app-remove-confirm").click();
    await tid(page, "app-remove-dialog").waitFor({ state: "detached" });
    await signal("app");
    await tid(page, "app-Spy").waitFor({ state: "detached" });
    expect(core.apps.map((a) => a.name)).not.toContain("Spy");
  });

  it("an app asking in under the program's or the dashboard's name is told apart by its key", async () => {
    const core = new FakeCore();
    withOstrel(core, true);
    core.pending.push({ appId: bytes32(95), name: "Ostrеl", protocols: ["ostrel"], admin: true });
    core.pending.push({ appId: bytes32(96), name: "Quon Dashboard", protocols: [], admin: true });
    const { page } = await openDashboard(core);
    const real = tid(page, "pending-app-Ostrel");
    const fake = tid(page, "pending-app-Ostrеl");
    const dash = tid(page, "pending-app-Quon Dashboard");
    await real.waitFor();
    await real.locator('[data-testid="app-is-program"]').waitFor();
    expect(await real.locator('[data-testid="app-copies-name"]').count()).toBe(0);
    await fake.locator('[data-testid="app-copies-name"]').getByText("its key is not Ostrel's").waitFor();
    await dash.locator('[data-testid="app-copies-name"]').getByText("its key is not the dashboard's").waitFor();
    for (const [row, id] of [[real, OSTREL_QSID], [fake, bytes32(95)], [dash, bytes32(96)]] as const) {
      expect(await row.locator('[data-testid="app-key"]').textContent()).toContain(hex(id).slice(0, 4).toUpperCase());
    }
    // A look-alike's question leads with Deny.
    expect(await fake.locator('[data-testid="pending-deny"]').getAttribute("class")).toContain("btn-primary");
    expect(await real.locator('[data-testid="pending-approve"]').getAttribute("class")).toContain("btn-primary");
    await looks(page, "approval-lookalike");
  });

  it("answers an app's request for an identity; a verify question asks the person nothing", async () => {
    const { core } = ainoCore();
    core.apps[1].identities = [];
    core.adminRequests.push({ id: 4, appId: OSTREL_QSID, requestType: "identity", appName: "Ostrel" });
    const { page, signal } = await openDashboard(core);
    await tid(page, "admin-request-4").waitFor();
    await signal("identity.verify.request", { id: 9, uid: bytes32(77), hash: bytes32(78), sign: new Uint8Array(64), signerId: bytes32(79) });
    await looks(page, "questions");
    expect(await page.locator('[data-testid^="verify-"]').count()).toBe(0);
    await tid(page, "admin-request-4").getByText("Use Aino").click();
    await tid(page, "admin-request-4").waitFor({ state: "detached" });
    // The question goes as the person answers; the answer reaches the core after the grant.
    await expect.poll(() => core.calls.some(([op, args]) => op === "admin.response" && args[0] === 4 && args[1] === true)).toBe(true);
    expect(core.apps[1].identities.map(hex)).toEqual([hex(bytes32(1))]);
  });

  it("while the link waits or is refused, says so and what to do", async () => {
    for (const link of [{ state: "pending" }, { state: "denied", reason: "denied by the user" }]) {
      const core = new FakeCore();
      core.link = link;
      const { page, signal } = await openDashboard(core);
      await page.locator(`[data-testid="link-screen"][data-state="${link.state}"]`).waitFor();
      if (link.reason) expect(await tid(page, "link-reason").textContent()).toBe("Quon said: denied by the user");
      await looks(page, `link-${link.state}`);
      expect(core.calls).toEqual([]);
      core.link = { state: "approved" };
      await signal("dashboard.link", { state: "approved" });
      await tid(page, "first-run").waitFor();
      await context!.close();
      context = undefined;
    }
  });

  it("settings: the device's name, relays, the local network and the table", async () => {
    const { core } = ainoCore();
    core.relays.push({ host: "203.0.113.5:4000", connected: true, state: "connected", uid: bytes32(1) });
    const { page } = await openDashboard(core);
    await tid(page, "dash-nav-settings").click();
    await expect(tid(page, "host-port").textContent()).resolves.toBe("4000");
    await tid(page, "relay-203.0.113.5:4000").waitFor();
    await looks(page, "settings");
    await tid(page, "host-name").fill("x".repeat(60));
    await page.getByText("The name is too long").waitFor();
    await tid(page, "host-name").fill("Aino's laptop");
    await tid(page, "host-name-save").click();
    await expect.poll(() => core.host.name).toBe("Aino's laptop");
    await tid(page, "relay-address").fill("relay.example:4000");
    expect(await tid(page, "relay-add").isDisabled()).toBe(true);
    await tid(page, "relay-address").fill("198.51.100.7:4000");
    await tid(page, "relay-add").click();
    await tid(page, "relay-198.51.100.7:4000").waitFor();
    await tid(page, "relay-203.0.113.5:4000").locator('[data-testid="relay-remove"]').click();
    await tid(page, "relay-203.0.113.5:4000").waitFor({ state: "detached" });
  });
});
