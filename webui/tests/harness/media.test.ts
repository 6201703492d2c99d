// Albums, music and presentations in Chromium against a real backend:
// collections made, edited and deleted; photos, tracks and slides added by
// the page's file input, moved and removed; the image viewer (details,
// zoom, neighbours, save), the player's queue and resume, the presentation
// viewer and the transfer panel; screenshots of each state, empty and
// filled, in both themes and languages.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type Frame, type HarnessNode } from "./harness";
import { connected, pressAsShown, setLook, SHOTS, hexOf } from "./screens";

const WIDE = { width: 1200, height: 800 };

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;

const ops = (op: string) => node.requests.filter((f: Frame) => f.op === op);
const byId = (id: string) => page.getByTestId(id);
const lastSave = () => (ops("document.save").at(-1)!.args as unknown[])[2] as Record<string, unknown>;

async function shot(name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: "disabled" });
}

// The state in both themes and both languages, back to light English.
async function looks(name: string): Promise<void> {
  for (const theme of ["light", "dark"] as const) {
    for (const locale of ["en", "fi"] as const) {
      await setLook(page, theme, locale);
      await shot(`${name}-${theme}-${locale}`);
    }
  }
  await setLook(page, "light", "en");
}

// A request of the page's own bridge.
async function call(op: string, args: unknown[]): Promise<unknown> {
  return page.evaluate(
    async ([op, args]) => {
      const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
      const [e, d] = await rpc.requestAsync(op, args as unknown[]);
      if (e !== undefined) throw new Error(JSON.stringify(e) ?? String(e));
      return d;
    },
    [op, args] as const,
  );
}

// A small picture drawn by the page, as PNG bytes.
async function png(colour: string, w = 64, h = 48): Promise<Buffer> {
  const b64 = await page.evaluate(
    async ([c, w, h]) => {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d")!;
      g.fillStyle = c;
      g.fillRect(0, 0, w, h);
      return canvas.toDataURL("image/png").split(",")[1];
    },
    [colour, w, h] as const,
  );
  return Buffer.from(b64, "base64");
}

// Error toasts stay until dismissed: the harness plays no media, so the
// player's ones are cleared before going on.
async function dismissToasts(): Promise<void> {
  while (await byId("toast-dismiss").count()) await byId("toast-dismiss").first().click();
}

async function go(view: string): Promise<void> {
  await dismissToasts();
  await byId(`nav-${view}`).click();
  await byId(`view-${view}`).waitFor();
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: WIDE }));
  await connected(page);
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("albums", () => {
  it("an album made, filled by the file input, reordered, viewed, edited and deleted", async () => {
    await go("albums");
    await byId("album-list-empty").waitFor();
    await looks("view-albums-empty");

    await byId("album-new-name").fill("Summer");
    await byId("album-create").click();
    await byId("album-empty").waitFor();
    const add = ops("document.add").find((f) => (f.args as unknown[])[1] === "album")!;
    const doc = (add.args as unknown[])[2] as Record<string, unknown>;
    expect(doc).toMatchObject({ name: "Summer", photos: [], members: [{ role: "admin" }] });
    expect(hexOf((doc.members as { userId: unknown }[])[0].userId)).toBe(node.identity);
    expect(Object.keys(doc.write as object).length).toBeGreaterThan(0);
    // Listed by membership.
    expect(hexOf((ops("album.list").at(-1)!.args as unknown[])[0])).toBe(node.identity);

    await byId("album-file-input").setInputFiles([
      { name: "red.png", mimeType: "image/png", buffer: await png("#d33") },
      { name: "blue.png", mimeType: "image/png", buffer: await png("#33d") },
      { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("not a picture") },
    ]);
    await page.locator('[data-testid^="album-photo-open-"]').nth(1).waitFor();
    // The text file is refused with a toast; the two pictures are stored.
    await page.locator(".toast", { hasText: "notes.txt" }).waitFor();
    const photos = lastSave().photos as { file: { hash: unknown; name: string; type: string } }[];
    expect(photos.map((p) => [p.file.name, p.file.type])).toEqual([["red.png", "image/png"], ["blue.png", "image/png"]]);
    const [red, blue] = photos.map((p) => hexOf(p.file.hash));
    await looks("view-albums-filled");

    // Moved: blue first.
    await byId("album-photo-right-0").click({ force: true });
    await page.locator('[data-testid^="album-photo-"][data-testid$="' + blue + '"]').first().waitFor();
    await page.waitForFunction((b) => document.querySelector('[data-testid="album-photos"] li')?.getAttribute("data-testid") === `album-photo-${b}`, blue);
    expect((lastSave().photos as { file: { hash: unknown } }[]).map((p) => hexOf(p.file.hash))).toEqual([blue, red]);

    // The viewer: the file's details, zoom by keys (the first pressed as it
    // shows, before the page has painted it) and buttons, the next photo, a
    // save that fails here (the harness has no save dialog).
    await pressAsShown(page, '[data-testid="image-viewer"]', "+");
    await byId("album-photo-open-0").click();
    await byId("image-viewer").waitFor();
    await byId("viewer-img").waitFor({ state: "attached" });
    expect(await byId("viewer-img").getAttribute("src")).toBe(`ostrel://image/${blue}/720p`);
    expect(ops("file").some((f) => hexOf((f.args as unknown[])[0]) === blue)).toBe(true);
    expect(await byId("viewer-counter").textContent()).toBe("1 of 2");
    await page.locator('[data-testid="viewer-zoom"]', { hasText: "125%" }).waitFor();
    await byId("viewer-zoom-in").click();
    await page.locator('[data-testid="viewer-zoom"]', { hasText: "156%" }).waitFor();
    await page.keyboard.press("0");
    await page.locator('[data-testid="viewer-zoom"]', { hasText: "100%" }).waitFor();
    await byId("viewer-info").click();
    await page.locator('[data-testid="viewer-details"]', { hasText: "blue.png" }).waitFor();
    await page.keyboard.press("ArrowRight");
    await page.locator('[data-testid="viewer-counter"]', { hasText: "2 of 2" }).waitFor();
    await page.locator('[data-testid="viewer-details"]', { hasText: "red.png" }).waitFor();
    expect(await byId("viewer-next").isDisabled()).toBe(true);
    await shot("modal-imageviewer-filled-dark-en");
    await byId("viewer-save").click();
    await page.locator(".toast", { hasText: "Could not save the file" }).waitFor();
    await page.keyboard.press("Escape");
    await byId("image-viewer").waitFor({ state: "detached" });

    // Members through the members panel.
    await byId("album-members").click();
    await byId(`member-${node.identity}`).waitFor();
    await page.keyboard.press("Escape");
    await byId("members-panel").waitFor({ state: "detached" });

    // Removed, edited, deleted.
    await byId("album-photo-remove-1").click({ force: true });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="album-photos"] li').length === 1);
    expect((lastSave().photos as unknown[]).length).toBe(1);
    await byId("album-edit").click();
    await byId("field-name").fill("Summer 2026");
    await byId("album-edit-save").click();
    await page.locator('[data-testid="album-title"]', { hasText: "Summer 2026" }).waitFor();
    await byId("album-delete").click();
    await byId("album-delete-confirm").click();
    await byId("album-list-empty").waitFor();
    expect(ops("document.delete")).toHaveLength(1);
  });
});

describe("music", () => {
  it("a playlist of added tracks plays in order and resumes where a track was left", async () => {
    await go("music");
    await byId("playlist-list-empty").waitFor();
    await looks("view-music-empty");
    await byId("playlist-new-name").fill("Evening");
    await byId("playlist-create").click();
    await byId("playlist-empty").waitFor();
    await byId("playlist-file-input").setInputFiles([
      { name: "One.mp3", mimeType: "audio/mpeg", buffer: Buffer.from("first track bytes") },
      { name: "Two.ogg", mimeType: "audio/ogg", buffer: Buffer.from("second track bytes") },
    ]);
    await byId("track-1").waitFor();
    const tracks = lastSave().tracks as { title: string; file: { hash: unknown } }[];
    expect(tracks.map((t) => t.title)).toEqual(["One", "Two"]);
    const [one, two] = tracks.map((t) => hexOf(t.file.hash));
    // Where the second track was left.
    await call("video.progress.set", [two, 42, { duration: 180 }]);

    await byId("playlist-play").click();
    await byId("music-player").waitFor();
    await page.locator(`[data-testid="music-player"][data-track="${one}"]`).waitFor();
    expect(await byId("music-audio").getAttribute("src")).toBe(`ostrel://video/${one}`);
    await looks("view-music-filled");
    // The first ends: the queue moves on, the first starts over next time,
    // and the second resumes at its place.
    await byId("music-audio").evaluate((el) => el.dispatchEvent(new Event("ended")));
    await page.locator(`[data-testid="music-player"][data-track="${two}"]`).waitFor();
    await page.locator('[data-testid="music-audio"][data-resume-at="42"]').waitFor({ state: "attached" });
    expect(ops("video.progress.get").map((f) => (f.args as unknown[])[0])).toEqual([one, two]);
    expect(ops("video.progress.set").some((f) => (f.args as unknown[])[0] === one && (f.args as unknown[])[1] === 0)).toBe(true);
    expect(await byId("player-next").isDisabled()).toBe(true);

    await dismissToasts();
    await byId("track-down-0").click({ force: true });
    await page.waitForFunction(() => document.querySelector('[data-testid="track-0"] .list-item-title')?.textContent === "Two");
    await byId("track-remove-1").click({ force: true });
    await page.waitForFunction(() => !document.querySelector('[data-testid="track-1"]'));
    expect((lastSave().tracks as unknown[]).length).toBe(1);
  });
});

describe("presentations", () => {
  it("slides added as text and pictures, shown full window and moved through by keys", async () => {
    await go("presentations");
    await byId("presentation-list-empty").waitFor();
    await looks("view-presentations-empty");
    await byId("presentation-new-name").fill("Plans");
    await byId("presentation-create").click();
    await byId("presentation-empty").waitFor();
    await byId("presentation-add-text").click();
    await byId("slide-text-input").fill("# Welcome\n\nThe plan for **next year**");
    await byId("slide-text-save").click();
    await byId("slide-0").waitFor();
    await byId("presentation-file-input").setInputFiles([{ name: "chart.png", mimeType: "image/png", buffer: await png("#3a3", 160, 90) }]);
    await byId("slide-1").waitFor();
    const slides = lastSave().slides as { id: string; element: Record<string, unknown> }[];
    expect(slides.map((s) => s.element.type)).toEqual(["text", "image"]);
    expect(new Set(slides.map((s) => s.id)).size).toBe(2);
    await looks("view-presentations-filled");

    await byId("presentation-present").click();
    await byId("presenter-slide-0").waitFor();
    expect(await page.locator('[data-testid="presenter-slide-0"] strong').textContent()).toBe("next year");
    await looks("modal-presentationviewer-filled");
    await page.keyboard.press("ArrowRight");
    await byId("presenter-slide-1").waitFor();
    await page.keyboard.press("ArrowRight"); // stays on the last
    await page.keyboard.press("Home");
    await byId("presenter-slide-0").waitFor();
    await page.keyboard.press("Escape");
    await byId("presentation-viewer").waitFor({ state: "detached" });
    expect(ops("document.get").length).toBeGreaterThan(0);
  });
});

describe("transfers", () => {
  it("the panel: empty, a file asked for by its hash waiting for a peer, retried, cancelled", async () => {
    await go("albums");
    await byId("album-new-name").fill("Shared");
    await byId("album-create").click();
    await byId("album-transfers").click();
    await byId("transfer-panel").waitFor();
    await byId("transfer-empty").waitFor();
    await looks("aside-transfer-empty");

    await byId("transfer-add-hash").fill("xyz");
    await byId("transfer-add").click();
    await page.locator(".field-error", { hasText: "64 hexadecimal" }).waitFor();
    const missing = "ab".repeat(32);
    await byId("transfer-add-hash").fill(missing);
    await byId("transfer-add").click();
    // Nobody is online: it waits for a peer.
    await page.locator(`[data-testid="transfer-${missing}"][data-state="nopeer"]`).waitFor();
    await page.locator(`[data-testid="transfer-state-${missing}"]`, { hasText: "Waiting for a device" }).waitFor();
    expect(ops("transfer.add").some((f) => hexOf((f.args as unknown[])[0]) === missing)).toBe(true);
    await looks("aside-transfer-filled");

    const lists = ops("transfer.list").length;
    await byId(`transfer-retry-${missing}`).click();
    await node.waitForRequests((r) => r.some((f) => f.op === "transfer.retry"), "transfer.retry");
    await node.waitForRequests((r) => r.filter((f) => f.op === "transfer.list").length > lists, "a fresh transfer.list");
    await page.locator(`[data-testid="transfer-${missing}"][data-state="nopeer"]`).waitFor();

    await byId(`transfer-cancel-${missing}`).click();
    await node.waitForRequests((r) => r.some((f) => f.op === "transfer.cancel" && hexOf((f.args as unknown[])[0]) === missing), "transfer.cancel");
    await byId(`transfer-${missing}`).waitFor({ state: "detached" });
  });
});
