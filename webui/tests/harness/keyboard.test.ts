// The screens by keyboard in Chromium against a real backend: every control
// Tab reaches shows a focus ring; a dialog whose form loads late gives its
// first field the focus; every dialog and viewer gives the focus back to
// what opened it when it closes.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startNodePage, type HarnessNode, type NodePage } from "./harness";
import { addComments, call, make } from "./screens";

const WIDE = { width: 1280, height: 860 };

let run: NodePage;
let node: HarnessNode;
let page: Page;
let me = "";
let discussion = "";
let album = "";
let presentation = "";

const byId = (id: string) => page.getByTestId(id);
const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.testid ?? document.activeElement?.id ?? "");

beforeAll(async () => {
  run = await startNodePage({ viewport: WIDE });
  ({ node, page } = run);
  me = node.identity;
  discussion = await make(page, me, "discussion", { name: "Rings" });
  const mine = (await call(page, "document.add", [`hex:${me}`, "comment", { comment: "one of mine", parent: `hex:${discussion}` }])) as string;
  // Answered, so that it has a button that shows its replies.
  await addComments(page, me, discussion, [{ comment: "an answer", replyTo: mine }]);
  album = await make(page, me, "album", { name: "Shore", photos: [{ file: { hash: `hex:${"ab".repeat(32)}`, name: "shore.png", type: "image/png" } }] });
  presentation = await make(page, me, "presentation", { name: "Talk", slides: [{ id: "s1", position: { x: 0, y: 0 }, element: { type: "text", text: "Hello" } }] });
});

afterAll(async () => {
  await run?.stop();
});

describe("a focus ring", () => {
  // Tab from `start` on through `count` controls, `start` reached by a key
  // as a person reaches it: each shows a ring (a shadow or an outline).
  async function ringsFrom(start: string, count: number): Promise<{ id: string; ring: boolean }[]> {
    await byId(start).focus();
    await page.keyboard.press("Tab");
    await page.keyboard.press("Shift+Tab");
    const seen: { id: string; ring: boolean }[] = [];
    for (let i = 0; i < count; i++) {
      seen.push(
        await page.evaluate(() => {
          const el = document.activeElement as HTMLElement;
          const style = getComputedStyle(el);
          return { id: el.dataset.testid ?? el.tagName, ring: el.matches(":focus-visible") && (style.boxShadow !== "none" || style.outlineStyle !== "none") };
        }),
      );
      await page.keyboard.press("Tab");
    }
    return seen;
  }

  it("shows on every control of a discussion, its ghost buttons included", async () => {
    await byId("nav-discussion").click();
    await byId(`discussion-row-${discussion}`).click();
    await page.locator('[data-testid^="comment-delete-"]').waitFor();
    await page.locator('[data-testid^="comment-thread-"]').waitFor();
    const seen = await ringsFrom("discussion-members", 9);
    const ids = seen.map((s) => s.id);
    for (const ghost of ["discussion-members", "comment-reply-", "comment-edit-", "comment-delete-", "comment-thread-"]) {
      expect(ids.some((id) => id.startsWith(ghost)), ghost).toBe(true);
    }
    expect(seen.filter((s) => !s.ring)).toEqual([]);
  });

  it("shows on a photo of an album", async () => {
    await byId("nav-albums").click();
    await byId(`album-row-${album}`).click();
    await byId("album-photo-open-0").waitFor();
    const [photo] = await ringsFrom("album-photo-open-0", 1);
    expect(photo).toEqual({ id: "album-photo-open-0", ring: true });
  });
});

describe("a dialog whose form comes later", () => {
  const cases = [
    { name: "new discussion", view: "nav-discussion", opener: "discussion-new" },
    { name: "new channel", view: "nav-channels", opener: "channels-new" },
    { name: "new workspace", view: "nav-workspaces", opener: "workspace-new" },
  ];
  it.each(cases)("$name focuses its name field when the form shows", async ({ view, opener }) => {
    await byId(view).click();
    await byId(opener).click();
    await byId("field-name").waitFor();
    expect(await focused()).toBe("field-name");
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  });
});

describe("focus back to what opened it", () => {
  const cases = [
    { name: "the image viewer", view: "nav-albums", row: () => `album-row-${album}`, opener: "album-photo-open-0", shown: "image-viewer" },
    { name: "the presentation viewer", view: "nav-presentations", row: () => `presentation-row-${presentation}`, opener: "presentation-present", shown: "presentation-viewer" },
    { name: "a dialog", view: "nav-discussion", row: () => `discussion-row-${discussion}`, opener: "discussion-compose", shown: "composer" },
  ];
  it.each(cases)("$name, closed with Escape", async ({ view, row, opener, shown }) => {
    await byId(view).click();
    await byId(row()).click();
    await byId(opener).click();
    await byId(shown).waitFor();
    expect(await focused()).not.toBe(opener);
    await page.keyboard.press("Escape");
    await byId(shown).waitFor({ state: "detached" });
    expect(await focused()).toBe(opener);
  });
});
