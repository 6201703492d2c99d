// Tags typed as a list in a schema form (a presentation's, edited), and
// Discover's way to the transfer panel, in Chromium against a real backend.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type Frame, type HarnessNode } from "./harness";
import { connected, looks } from "./screens";

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;

const ops = (op: string) => node.requests.filter((f: Frame) => f.op === op);
const byId = (id: string) => page.getByTestId(id);
const items = () => page.locator('[data-testid^="field-tags-item-"]').allTextContents();

beforeAll(async () => {
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: { width: 1200, height: 800 } }));
  await connected(page);
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("tags and transfers", () => {
  it("tags are typed one at a time (Enter, the button, commas, leaving the field), removed, and saved as a list", async () => {
    await byId("nav-presentations").click();
    await byId("presentation-new-name").fill("Tagged");
    await byId("presentation-create").click();
    await page.locator('[data-testid="presentation-title"]', { hasText: "Tagged" }).waitFor();
    await byId("presentation-edit").click();
    await byId("presentation-edit-dialog").waitFor();
    await byId("field-tags").waitFor();
    await looks(page, "form-tags-empty");

    await byId("field-tags").fill("alpha, beta");
    await byId("field-tags").press("Enter");
    await byId("field-tags-item-1").waitFor();
    await byId("field-tags").fill("gamma");
    await byId("field-tags-add").click();
    await byId("field-tags-item-2").waitFor();
    // The same one again is there once.
    await byId("field-tags").fill("alpha");
    await byId("field-tags").press("Enter");
    expect(await items()).toEqual(["alpha", "beta", "gamma"]);
    await byId("field-tags-remove-1").click();
    expect(await items()).toEqual(["alpha", "gamma"]);
    // Typed and left: taken on the way to the save button.
    await byId("field-tags").fill("delta");
    await looks(page, "form-tags-filled");
    await byId("presentation-edit-save").click();
    await byId("presentation-edit-dialog").waitFor({ state: "detached" });
    const saved = ops("document.save").at(-1)!.args as unknown[];
    expect((saved[2] as Record<string, unknown>).tags).toEqual(["alpha", "gamma", "delta"]);

    // Edited again: the stored list, and all removed leaves none.
    await byId("presentation-edit").click();
    await byId("field-tags-item-2").waitFor();
    expect(await items()).toEqual(["alpha", "gamma", "delta"]);
    for (let i = 2; i >= 0; i--) await byId(`field-tags-remove-${i}`).click();
    await byId("presentation-edit-save").click();
    await byId("presentation-edit-dialog").waitFor({ state: "detached" });
    expect((ops("document.save").at(-1)!.args as unknown[])[2]).not.toHaveProperty("tags");
  });

  it("Discover opens the transfer panel", async () => {
    await byId("nav-discover").click();
    await byId("discover-page").waitFor();
    // The panel shows what the page holds at once and asks the node after.
    const lists = ops("transfer.list").length;
    await byId("discover-transfers").click();
    await byId("transfer-panel").waitFor();
    await byId("transfer-empty").waitFor();
    await node.waitForRequests(() => ops("transfer.list").length > lists, "the panel's transfer.list");
    await looks(page, "view-discover-transfers");
  });
});
