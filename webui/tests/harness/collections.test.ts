// Albums, playlists and presentations in Chromium against a real backend,
// beyond their own screens: a workspace's collections opened from its panel
// and listed by their parent, a presentation imported from a file (its
// input and a drop on the page, and the files it refuses), and the members
// panel's former members from the membership history.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type Frame, type HarnessNode } from "./harness";
import { call, connected, hexOf, looks, make as makeDocument, pressAsShown, setState } from "./screens";

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let me = "";

const ops = (op: string) => node.requests.filter((f: Frame) => f.op === op);
const byId = (id: string) => page.getByTestId(id);

async function dismissToasts(): Promise<void> {
  while (await byId("toast-dismiss").count()) await byId("toast-dismiss").first().click();
}

// A document of the caller's with the type's write rules and the caller as admin.
const make = (type: string, content: Record<string, unknown>) => makeDocument(page, me, type, content);

// Files dropped on an element as a browser drops them.
async function dropOn(testId: string, files: { name: string; type: string; text: string }[]): Promise<void> {
  const transfer = await page.evaluateHandle((files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([f.text], f.name, { type: f.type }));
    return dt;
  }, files);
  const target = byId(testId);
  await target.dispatchEvent("dragover", { dataTransfer: transfer });
  await target.dispatchEvent("drop", { dataTransfer: transfer });
}

beforeAll(async () => {
  node = await startHarnessNode();
  me = node.identity;
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: { width: 1200, height: 800 } }));
  await connected(page);
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("collections", () => {
  it("a workspace's album, playlist and presentation open from its panel, listed by their parent", async () => {
    const ws = await make("workspace", { name: "Studio" });
    const mine = await make("album", { name: "Holidays", photos: [] });
    const children: Record<string, string> = {
      album: await make("album", { name: "Studio shots", parent: `hex:${ws}`, photos: [] }),
      playlist: await make("playlist", { name: "Studio mix", parent: `hex:${ws}`, tracks: [] }),
      presentation: await make("presentation", { name: "Studio deck", parent: `hex:${ws}`, slides: [{ id: "s1", position: { x: 0, y: 0 }, element: { type: "text", text: "Welcome" } }] }),
    };
    const views: Record<string, string> = { album: "albums-page", playlist: "music-page", presentation: "presentations-page" };
    for (const [type, hash] of Object.entries(children)) {
      await setState(page, { aside: "aside:WorkspaceDetail", subject: ws });
      await byId(`ws-child-${hash}`).click();
      await byId(views[type]).waitFor();
      await page.locator(`[data-testid="collection-parent"][data-parent="${ws}"]`, { hasText: "Studio" }).waitFor();
      await page.locator(`[data-testid="${type}-row-${hash}"][aria-current="true"]`).waitFor();
      // Only the workspace's own are listed, asked for by parent.
      expect(await page.locator(`[data-testid^="${type}-row-"]`).count()).toBe(1);
      const asked = ops(`${type}.list`).at(-1)!.args as unknown[];
      expect(hexOf((asked[1] as Record<string, unknown>).parent)).toBe(ws);
    }
    await setState(page, { aside: undefined });
    await looks(page, "view-presentations-workspace");

    // One made here while the workspace is listed is the workspace's.
    await byId("presentation-new-name").fill("Studio notes");
    await byId("presentation-create").click();
    await page.locator('[data-testid="presentation-title"]', { hasText: "Studio notes" }).waitFor();
    const made = ops("document.add").filter((f) => (f.args as unknown[])[1] === "presentation").at(-1)!;
    expect(hexOf(((made.args as unknown[])[2] as Record<string, unknown>).parent)).toBe(ws);

    // Back to all the caller is a member of.
    await byId("collection-parent-clear").click();
    await byId("collection-parent").waitFor({ state: "detached" });
    await setState(page, { aside: "aside:WorkspaceDetail", subject: ws });
    await byId(`ws-child-${children.album}`).click();
    await byId("collection-parent").waitFor();
    await byId("collection-parent-clear").click();
    await byId(`album-row-${mine}`).waitFor();

    // A presentation of the workspace is presented from its panel; Escape,
    // pressed as the viewer shows, closes it.
    await setState(page, { aside: "aside:WorkspaceDetail", subject: ws });
    await pressAsShown(page, '[data-testid="presentation-viewer"]', "Escape");
    await byId(`ws-present-${children.presentation}`).click();
    await page.locator('[data-testid="presentation-viewer"]').waitFor({ state: "detached" });
    await setState(page, { aside: undefined });
  });

  it("a presentation file is imported by the page's input or a drop; other files are refused", async () => {
    await byId("nav-presentations").click();
    await byId("presentations-page").waitFor();
    const deck = {
      name: "Imported deck",
      description: "From a file",
      slides: [{ element: { type: "text", text: "# First" } }, { element: { type: "text", text: "Second" } }, { id: "third", position: { x: 2000, y: 0 }, element: { type: "text", text: "Third" } }],
    };
    await byId("presentation-import-input").setInputFiles([{ name: "deck.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(deck)) }]);
    await page.locator(".toast", { hasText: "Imported “Imported deck”" }).waitFor();
    await page.locator('[data-testid="presentation-title"]', { hasText: "Imported deck" }).waitFor();
    expect(await page.locator('[data-testid="presentation-slides"] > li').count()).toBe(3);
    const sent = ops("document.add").filter((f) => (f.args as unknown[])[1] === "presentation").at(-1)!;
    const doc = (sent.args as unknown[])[2] as Record<string, unknown>;
    expect(doc).toMatchObject({ name: "Imported deck", description: "From a file", members: [{ role: "admin" }] });
    expect(Object.keys(doc.write as object).length).toBeGreaterThan(0);
    expect((doc.slides as Record<string, unknown>[])[2]).toMatchObject({ id: "third", position: { x: 2000, y: 0 } });
    await dismissToasts();

    // A drop on the page, named by the file when it carries no name.
    await dropOn("presentations-page", [{ name: "Dropped.json", type: "application/json", text: JSON.stringify([{ element: { type: "text", text: "Only" } }]) }]);
    await page.locator('[data-testid="presentation-title"]', { hasText: "Dropped" }).waitFor();
    await dismissToasts();

    // Refused, each with its text, and nothing made.
    const before = ops("document.add").length;
    const refusals: [string, () => Promise<void>][] = [
      ["The file is not a valid presentation.", () => byId("presentation-import-input").setInputFiles([{ name: "broken.json", mimeType: "application/json", buffer: Buffer.from("{ slides: [") }])],
      ["The file has no slides.", () => byId("presentation-import-input").setInputFiles([{ name: "empty.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify({ name: "Empty", slides: [] })) }])],
      ["Drop a presentation file (.json) here.", () => dropOn("presentations-page", [{ name: "photo.png", type: "image/png", text: "not really" }])],
    ];
    for (const [text, act] of refusals) {
      await act();
      await page.locator(".toast-error", { hasText: text }).waitFor();
    }
    await looks(page, "view-presentations-import-refused");
    await dismissToasts();
    expect(ops("document.add").length).toBe(before);
  });

  it("the members panel of a collection lists those removed before, from its membership history", async () => {
    const other = "cd".repeat(32);
    const album = await make("album", { name: "Shared album", photos: [] });
    await call(page, "document.edit", [`hex:${me}`, `hex:${album}`, { $set: { members: [{ userId: `hex:${me}`, role: "admin" }, { userId: `hex:${other}`, role: "member" }] } }]);
    await byId("nav-albums").click();
    await byId(`album-row-${album}`).click();
    await byId("album-members").click();
    await byId(`member-${other}`).waitFor();
    await byId("members-former").waitFor({ state: "detached" });
    await byId(`member-remove-${other}`).click();
    await byId("member-remove-confirm").click();
    await byId(`member-former-${other}`).waitFor();
    await byId(`member-${other}`).waitFor({ state: "detached" });
    expect(await byId(`member-former-${other}`).textContent()).toContain("Removed");
    const asked = ops("schema.temporal").at(-1)!.args as unknown[];
    expect(asked[0]).toBe("album_members");
    expect(hexOf(asked[1])).toBe(album);
    await looks(page, "modal-MembersPanel-former");
    await page.keyboard.press("Escape");
    await byId("members-panel").waitFor({ state: "detached" });
  });
});
