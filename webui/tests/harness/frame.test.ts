// The frame and its first screens in Chromium against a real backend: a
// fresh node's getting started with its empty states, a profile made in
// the profile editor, a refused write shown as a field error and a toast,
// the banner following the core, the stopped syncs told once, the switch to
// Finnish, and screenshots of the states in both themes, both languages and
// two widths.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, WAIT_MS, type Frame, type HarnessNode } from "./harness";
import { setLook, SHOTS } from "./screens";

const WIDE = { width: 1200, height: 800 };
const NARROW = { width: 640, height: 800 };

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;

const ops = (op: string) => node.requests.filter((f: Frame) => f.op === op);
const byId = (id: string) => page.getByTestId(id);

async function shot(name: string): Promise<void> {
  // Fonts and animations settle before the picture is taken.
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: "disabled" });
}

async function dismissToasts(): Promise<void> {
  while ((await byId("toast-dismiss").count()) > 0) await byId("toast-dismiss").first().click();
}

async function look(theme: "light" | "dark", locale: "en" | "fi", size: typeof WIDE): Promise<void> {
  await page.setViewportSize(size);
  await setLook(page, theme, locale);
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: WIDE }));
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("getting started", () => {
  it("a fresh node shows the invitation to make a profile and no discussions yet", async () => {
    await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
    await byId("profile-invite").waitFor();
    await byId("recent-discussions-empty").waitFor();
    expect(await byId("getting-started").locator("h1").textContent()).toBe("Welcome to Ostrel");
    // Each step and action is named once on the page (a section's heading
    // may name where a button leads).
    const named = (await byId("getting-started").locator("h1, h2, .list-item-title, .empty-title, .empty-text, .list-item-meta, button").allTextContents())
      .map((t) => t.trim())
      .filter(Boolean);
    expect(named.filter((t, i) => named.indexOf(t) !== i)).toEqual([]);
    expect(named).toContain("Set up your profile");
    await shot("getting-started-first-visit");
    // The node's identity acts: its profile and discussions were asked for.
    expect(ops("profile.get").length).toBeGreaterThan(0);
    expect(ops("discussion.list")[0].args).toEqual([expect.anything(), { limit: 5 }]);
    // notify.viewing: no discussion is on screen.
    await node.waitForRequests((r) => r.some((f) => f.op === "notify.viewing"), "notify.viewing");
    expect(ops("notify.viewing")[0].args).toEqual([]);
  });

  it("a profile made in the editor shows up, and editing it saves the whole document again", async () => {
    await byId("profile-create").click();
    const dialog = byId("profile-edit");
    await dialog.waitFor();
    // The form comes from the profile type's schema, in the page's language.
    await byId("field-alias").waitFor();
    expect(await dialog.locator('label[for="field-alias"]').textContent()).toBe("Display name");
    // Focus is in the dialog, on the first field.
    await page.waitForFunction(() => document.activeElement?.id === "field-alias");
    expect(await byId("field-status").getAttribute("placeholder")).toBe("What are you up to?");
    expect(await byId("field-brief").evaluate((e) => e.tagName)).toBe("TEXTAREA");
    await byId("field-alias").fill("Aino <b>Ostrel</b>");
    await byId("field-status").fill("Trying things out");
    await byId("profile-save").click();
    await dialog.waitFor({ state: "detached" });
    // A peer-written name is text, never markup.
    await page.locator('[data-testid="profile-name"]', { hasText: "Aino <b>Ostrel</b>" }).waitFor();
    expect(await byId("profile-status").textContent()).toBe("Trying things out");
    const [add] = ops("document.add");
    // A new document carries its type's write rules, by which the store
    // judges the edits that follow.
    expect(add.args).toEqual([expect.anything(), "profile", { write: { $delete: "uid", "*": "uid" }, alias: "Aino <b>Ostrel</b>", status: "Trying things out" }]);

    await byId("profile-edit-open").click();
    await byId("field-alias").waitFor();
    expect(await byId("field-alias").inputValue()).toBe("Aino <b>Ostrel</b>");
    await byId("field-status").fill("Back again");
    await byId("profile-save").click();
    await byId("profile-edit").waitFor({ state: "detached" });
    await page.locator('[data-testid="profile-status"]', { hasText: "Back again" }).waitFor();
    const [save] = ops("document.save");
    expect((save.args as unknown[])[2]).toMatchObject({ alias: "Aino <b>Ostrel</b>", status: "Back again" });
  });

  it("a write the backend refuses shows in the form and as a toast", async () => {
    await byId("profile-edit-open").click();
    await byId("field-alias").fill("x".repeat(65));
    await byId("profile-save").click();
    await byId("toast-error").waitFor();
    expect(await byId("profile-form-error").textContent()).toBe("Could not save: document.save: schema validation failed: 1 error(s) (500)");
    // The dialog stays open with what was typed.
    expect(await byId("field-alias").inputValue()).toBe("x".repeat(65));
    await byId("toast-details").click();
    expect(await page.locator(".toast-details").textContent()).toBe("document.save: schema validation failed: 1 error(s) (500)");
    await page.keyboard.press("Escape");
    await byId("profile-edit").waitFor({ state: "detached" });
    await dismissToasts();
  });
});

describe("the frame", () => {
  it("the banner follows the core stopped and started again", async () => {
    await node.stopCore();
    await page.locator('[data-testid="connection-banner"][data-login="lost"]').waitFor();
    expect(await byId("connection-banner").textContent()).toContain("Connection to the Quon core lost.");
    for (const size of [WIDE, NARROW]) {
      for (const theme of ["light", "dark"] as const) {
        for (const locale of ["en", "fi"] as const) {
          await look(theme, locale, size);
          await shot(`shell-core-lost-${theme}-${locale}-${size.width}`);
        }
      }
    }
    await look("light", "en", WIDE);
    await node.startCore();
    await byId("connection-banner").waitFor({ state: "detached" });
    await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
  });

  it("tells every stopped sync once, in words, within a narrow window, gone when the list is empty; core errors are toasts", async () => {
    const bytes = (n: number) => new Uint8Array(32).fill(n);
    const me = Uint8Array.from(Buffer.from(node.identity, "hex"));
    // Peer keys as long as the ones testers saw, which pushed the old
    // banner past the window's edge.
    const peer = `${"e2dccb311d49".repeat(5)}f02b>${"e2dccb".repeat(10)}@${"57986c".repeat(10)}/6f737472656c/ostrel`;
    const stop = (writer: Uint8Array, root: number) => ({ luid: me, root: bytes(root), peer, uid: writer, signerId: bytes(90 + root) });
    // Five trees: three by someone this node's core does not know, two by
    // the person's own identity on a device it does not know.
    const stops = [stop(bytes(7), 1), stop(bytes(7), 2), stop(me, 3), stop(bytes(7), 4), stop(me, 5)];
    for (const entry of stops) node.emit("sync.error", { kind: "unknownSigner", ...entry });
    node.emit("sync.stopped", stops);
    await page.locator('[data-testid="sync-stopped"][data-stopped="5"]').waitFor();
    const sentences = () => byId("sync-stopped").locator(".sync-stop-sentence").allTextContents();
    // The name lookups of the ids the identity list lacks have answered.
    await node.waitForRequests((r) => r.some((f) => f.op === "identity.get"), "identity.get of the unknown writer");
    expect(await sentences()).toEqual([
      "Some of what you wrote on another device can't be shown here yet: this device doesn't know that device yet. It will appear by itself once both devices are online at the same time.",
      "Some of what someone wrote can't be shown yet: this device doesn't know who wrote it yet. It will appear by itself once your other device or the person who wrote it is online.",
    ]);
    expect(await byId("sync-stopped").count()).toBe(1);
    expect(await byId("toast-error").count()).toBe(0);
    // What a person reads has no ids; support's details are folded.
    expect(await byId("sync-stopped").innerText()).not.toMatch(/[0-9a-f]{8}|[{}]/);
    expect(await byId("sync-stopped-text-details").getAttribute("open")).toBeNull();

    // Nothing pushes the window wider than itself, the details open or not.
    const fits = () =>
      page.evaluate(() => {
        const over = (el: Element | null) => !!el && el.scrollWidth > el.clientWidth;
        return !over(document.documentElement) && !over(document.querySelector(".main")) && !over(document.querySelector('[data-testid="sync-stopped"]'));
      });
    for (const size of [WIDE, NARROW]) {
      for (const locale of ["en", "fi"] as const) {
        await look("light", locale, size);
        expect(await fits(), `${locale} ${size.width}`).toBe(true);
        await shot(`shell-sync-stopped-light-${locale}-${size.width}`);
      }
    }
    await look("dark", "en", NARROW);
    await byId("sync-stopped-text-details").locator("summary").click();
    await page.locator('[data-testid="sync-stopped-text-details"][open]').waitFor();
    expect(await byId("sync-stopped-text-details").locator("code").innerText()).toContain(`"root":"${"01".repeat(32)}"`);
    expect(await fits()).toBe(true);
    await shot(`shell-sync-stopped-details-dark-en-${NARROW.width}`);
    await look("light", "en", WIDE);

    // Settings speaks for this device, in the banner's words.
    await byId("nav-settings").click();
    await page.locator('[data-testid="settings-sync"][data-stopped="5"]').waitFor();
    expect(await byId("settings-sync").locator(".sync-stop-sentence").allTextContents()).toEqual(await sentences());

    node.emit("sync.stopped", []);
    await byId("sync-stopped").waitFor({ state: "detached" });
    await page.locator('[data-testid="settings-sync"][data-stopped="0"]').waitFor();
    expect(await byId("settings-sync").textContent()).toBe("Sync on this device is running normally.");
    await byId("nav-getting-started").click();

    node.emit("core.error", "kernel unavailable");
    await page.locator('[data-testid="toast-error"]', { hasText: "Connection to the Quon core lost." }).waitFor();
    expect(await byId("toast-error").count()).toBe(1);
    await dismissToasts();
    await byId("toast-error").waitFor({ state: "detached" });
  });

  it("switching to Finnish renders every text again and tells the backend", async () => {
    const before = ops("locale.set").length;
    await look("light", "fi", WIDE);
    await page.locator("h1", { hasText: "Tervetuloa Ostreliin" }).waitFor();
    expect(await byId("nav-discussion").textContent()).toBe("Keskustelut");
    expect(await byId("topbar-reload").getAttribute("aria-label")).toBe("Päivitä");
    await node.waitForRequests(() => ops("locale.set").length > before, "locale.set after the switch");
    expect(ops("locale.set").at(-1)!.args).toEqual(["fi"]);
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("fi");
    // The schema's labels follow too.
    await byId("profile-edit-open").click();
    expect(await page.locator('label[for="field-alias"]').textContent()).not.toBe("Display name");
    await page.keyboard.press("Escape");
    await byId("profile-edit").waitFor({ state: "detached" });
    await look("light", "en", WIDE);
    await node.waitForRequests(() => ops("locale.set").at(-1)!.args?.[0] === "en", "locale.set back to en");
  });

  it("the navigation marks the view it opens, and the theme button cycles system, light, dark", async () => {
    await byId("nav-albums").click();
    await byId("album-list").waitFor();
    expect(await byId("nav-albums").getAttribute("aria-current")).toBe("page");
    await byId("nav-getting-started").click();
    await byId("getting-started").waitFor();
    await page.evaluate(() => (window as unknown as { ostrelUi: { setTheme(t: string): void } }).ostrelUi.setTheme("system"));
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      seen.push((await byId("topbar-theme").getAttribute("data-theme-choice"))!);
      await byId("topbar-theme").click();
    }
    expect(seen).toEqual(["system", "light", "dark"]);
    expect(await byId("topbar-theme").getAttribute("data-theme-choice")).toBe("system");
  });

  it("takes the screenshots: getting started and the profile editor, light and dark, English and Finnish, wide and narrow", async () => {
    for (const size of [WIDE, NARROW]) {
      for (const theme of ["light", "dark"] as const) {
        for (const locale of ["en", "fi"] as const) {
          await look(theme, locale, size);
          const tag = `${theme}-${locale}-${size.width}`;
          await byId("profile-name").waitFor();
          await shot(`getting-started-${tag}`);
          await byId("profile-edit-open").click();
          await byId("field-alias").waitFor();
          await shot(`profile-edit-${tag}`);
          await page.keyboard.press("Escape");
          await byId("profile-edit").waitFor({ state: "detached" });
        }
      }
    }
    await look("light", "en", WIDE);
  }, WAIT_MS * 4);
});
