// A discussion of 5,000 comments in Chromium against a real backend: it
// opens on its newest page and pages back one page at a time, asking the
// backend for a page each time and never for the rest; comments made in
// the same millisecond (many, made at once) are neither skipped nor shown
// twice, also when a new comment arrives while earlier pages are shown.
// One of 2,000 read back to its first comment keeps the reader's place on
// every page: the comment at the top of the view stays where it was.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, WAIT_MS, type Frame, type HarnessNode } from "./harness";
import { addComments, call, shot, hexOf } from "./screens";

const TOTAL = 5000;
const PAGE = 30;

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;


beforeAll(async () => {
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: { width: 1200, height: 800 } }));
  await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
  await page.getByTestId("identity-current").waitFor();
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("a long discussion", () => {
  it("of 5,000 comments opens on its newest page and pages back without loading the rest", async () => {
    const me = node.identity;
    const write = await call(page, "schema.writeRules", ["discussion"]);
    const long = (await call(page, "document.add", [`hex:${me}`, "discussion", { write, name: "Five thousand", members: [{ userId: `hex:${me}`, role: "admin" }] }])) as string;
    // Made many at once, so that many share a millisecond.
    await addComments(page, me, long, Array.from({ length: TOTAL }, (_, i) => ({ comment: `number ${i}` })));

    // The whole discussion, asked by the test itself, newest first.
    const all = (await page.evaluate(async (parent) => {
      const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
      const [, d] = await rpc.requestAsync("comment.tree", [null, { parent: Uint8Array.from(parent.match(/../g)!.map((h) => parseInt(h, 16))), limit: 10000 }]);
      return (d as { comment: string; createdAt: number }[]).map((c) => ({ comment: c.comment, createdAt: Number(c.createdAt) }));
    }, long)) as { comment: string; createdAt: number }[];
    expect(all.length).toBe(TOTAL);
    const perMs = new Map<number, number>();
    for (const c of all) perMs.set(c.createdAt, (perMs.get(c.createdAt) ?? 0) + 1);
    // The most made in one millisecond: an earlier page asks for those of
    // its oldest millisecond again.
    const ties = Math.max(...perMs.values());
    const at = new Map(all.map((c) => [c.comment, c.createdAt]));

    const from = node.requests.length;
    const shown = () => page.locator('[data-testid="discussion-comments"] > .comment-block > .comment [data-testid^="comment-text-"]').allTextContents();
    const waitShown = (n: number) => page.waitForFunction((n) => document.querySelectorAll('[data-testid="discussion-comments"] > .comment-block > .comment').length >= n, n, { timeout: WAIT_MS });
    // What is shown: `n` distinct comments, none older than the n-th newest.
    const holdsNewest = async (n: number) => {
      const texts = await shown();
      expect(texts.length).toBe(n);
      expect(new Set(texts).size).toBe(n);
      const floor = all[n - 1].createdAt;
      for (const text of texts) expect(at.get(text.trim())).toBeGreaterThanOrEqual(floor);
      // Oldest first, as read.
      const times = texts.map((x) => at.get(x.trim())!);
      expect(times).toEqual([...times].sort((a, b) => a - b));
    };

    await page.getByTestId("nav-discussion").click();
    await page.getByTestId(`discussion-row-${long}`).click();
    await waitShown(PAGE);
    await page.getByTestId("comments-earlier").waitFor();
    await holdsNewest(PAGE);
    await shot(page, "view-discussion-long-newest");

    for (let pages = 2; pages <= 4; pages++) {
      await page.getByTestId("comments-earlier").click();
      await waitShown(pages * PAGE);
      await page.locator('[data-testid="comments-earlier"]:not([disabled])').waitFor();
      await holdsNewest(pages * PAGE);
    }

    // The earliest shown page, the button for the next one above it.
    await page.mouse.move(0, 0);
    await page.getByTestId("discussion-comments").evaluate((el) => void (el.scrollTop = 0));
    await shot(page, "view-discussion-long-paged");

    // A new comment while earlier pages are shown: it joins, none leaves.
    await call(page, "document.add", [`hex:${me}`, "comment", { comment: "the newest", parent: `hex:${long}` }]);
    await page.locator('[data-testid^="comment-text-"]', { hasText: "the newest" }).waitFor();
    await waitShown(4 * PAGE + 1);
    const after = await shown();
    expect(after.length).toBe(4 * PAGE + 1);
    expect(new Set(after).size).toBe(4 * PAGE + 1);

    // Each request was for one page (widened by the comments of the oldest
    // shown millisecond), the earlier ones bounded by time; no thread was read.
    const trees = node.requests.slice(from).filter((f: Frame) => f.op === "comment.tree" && f.args !== undefined);
    const own = trees.filter((f) => (f.args as unknown[])[0] === null && hexOf(((f.args as unknown[])[1] as Record<string, unknown>).parent) === long);
    expect(own.length).toBeGreaterThan(3);
    for (const f of own) expect(((f.args as unknown[])[1] as Record<string, number>).limit).toBeLessThanOrEqual(PAGE + ties);
    expect(own.filter((f) => typeof ((f.args as unknown[])[1] as Record<string, unknown>).before === "number").length).toBe(3);
    expect(trees.filter((f) => (f.args as unknown[])[0] !== null)).toEqual([]);
    // Nothing else lists the comments.
    expect(node.requests.slice(from).filter((f: Frame) => f.op === "document.list" || f.op === "debug.ds.list")).toEqual([]);
  });

  it("of 2,000 keeps the comment at the top of the view where it was on every page read earlier", async () => {
    const me = node.identity;
    const write = await call(page, "schema.writeRules", ["discussion"]);
    const long = (await call(page, "document.add", [`hex:${me}`, "discussion", { write, name: "Two thousand", members: [{ userId: `hex:${me}`, role: "admin" }] }])) as string;
    // Some long enough to wrap, so that the comments differ in height.
    await addComments(page, me, long, Array.from({ length: 2000 }, (_, i) => ({ comment: i % 7 === 0 ? `number ${i}: ${"a longer comment that wraps over more than one line ".repeat(4)}` : `number ${i}` })));
    await page.getByTestId("nav-discussion").click();
    await page.getByTestId(`discussion-row-${long}`).click();
    await page.locator(`[data-testid="discussion-thread"][data-hash="${long}"]`).waitFor();
    const view = page.getByTestId("discussion-comments");
    await page.locator('[data-testid="comments-earlier"]:not([disabled])').waitFor();
    const box = (await view.boundingBox())!;

    // The comment at the top of the view (the first whose bottom is below
    // the view's top) and its distance from that top.
    const atTop = () =>
      view.evaluate((el) => {
        const top = el.getBoundingClientRect().top;
        const first = [...el.querySelectorAll<HTMLElement>(":scope > .comment-block > .comment")].find((c) => c.getBoundingClientRect().bottom > top)!;
        return { id: first.dataset.testid!, at: first.getBoundingClientRect().top - top };
      });
    const where = (id: string) => view.evaluate((el, id) => el.querySelector(`[data-testid="${id}"]`)!.getBoundingClientRect().top - el.getBoundingClientRect().top, id);
    const shownCount = () => view.evaluate((el) => el.querySelectorAll(":scope > .comment-block > .comment").length);

    let pages = 0;
    const moved: { page: number; comment: string; by: number }[] = [];
    while (await page.getByTestId("comments-earlier").isVisible()) {
      // The person scrolls to the top with the wheel, reads, and asks for more.
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -1_000_000);
      await page.waitForFunction(() => document.querySelector('[data-testid="discussion-comments"]')!.scrollTop === 0, undefined, { timeout: WAIT_MS });
      const before = await atTop();
      const count = await shownCount();
      await page.getByTestId("comments-earlier").click();
      await page.waitForFunction(([n]) => document.querySelectorAll('[data-testid="discussion-comments"] > .comment-block > .comment').length > n, [count], { timeout: WAIT_MS });
      // Drawn, settled (its block left to the browser while away), painted.
      await page.waitForFunction(() => !document.querySelector('[data-testid="comments-earlier"][disabled]') && !document.querySelector(".comment-block:not(.settled)"), undefined, { timeout: WAIT_MS });
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const by = (await where(before.id)) - before.at;
      if (Math.abs(by) > 1) moved.push({ page: pages + 1, comment: before.id, by });
      pages++;
      if (pages === 3) await shot(page, "view-discussion-long-earlier-kept");
    }
    // 2,000 in pages of 30: more than sixty pages read, the first comment reached.
    expect(pages).toBeGreaterThan(60);
    await page.locator('[data-testid^="comment-text-"]', { hasText: /^number 0:/ }).waitFor();
    expect(moved).toEqual([]);
  });
});
