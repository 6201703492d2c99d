// Discussions in Chromium against a real backend: a discussion started in
// the composer, a comment with a picked image, a reply in its thread, edit
// and delete of one's own, peer markdown that stays inert, a long
// discussion read page by page, the side panels and dialogs, and
// screenshots of each state empty and filled, in both themes and languages.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type Frame, type HarnessNode } from "./harness";
import { connected, setLook, SHOTS, hexOf } from "./screens";

const WIDE = { width: 1200, height: 800 };

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let discussion = "";

const ops = (op: string) => node.requests.filter((f: Frame) => f.op === op);
const byId = (id: string) => page.getByTestId(id);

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

// A request of the page's own bridge, for seeding.
async function call(op: string, args: unknown[]): Promise<unknown> {
  return page.evaluate(
    async ([op, args]) => {
      const fix = (v: unknown): unknown =>
        typeof v === "string" && v.startsWith("hex:") ? Uint8Array.from(v.slice(4).match(/../g)!.map((h) => parseInt(h, 16))) : Array.isArray(v) ? v.map(fix) : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fix(x)])) : v;
      const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
      const [e, d] = await rpc.requestAsync(op, fix(args) as unknown[]);
      if (e !== undefined) throw new Error(JSON.stringify(e) ?? String(e));
      const hex = (d as { hex?: string } | undefined)?.hex;
      return hex ?? (d instanceof Uint8Array ? Array.from(d).map((b) => b.toString(16).padStart(2, "0")).join("") : d);
    },
    [op, args] as const,
  );
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: WIDE }));
  await connected(page);
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("discussions", () => {
  it("a fresh node shows an empty list and nothing selected", async () => {
    await byId("nav-discussion").click();
    await byId("discussion-list-empty").waitFor();
    await byId("discussion-none").waitFor();
    await looks("view-discussion-empty");
  });

  it("a discussion started in the composer opens, carries the write rules and its maker as admin", async () => {
    await byId("discussion-new").click();
    await byId("discussion-composer").waitFor();
    await byId("field-name").waitFor();
    await looks("modal-DiscussionComposer-empty");
    // A name is needed.
    await byId("discussion-composer-save").click();
    await page.locator(".field-error", { hasText: "The discussion needs a name." }).waitFor();
    await byId("field-name").fill("Trip <planning>");
    await byId("field-description").fill("Where to go in **June**");
    await looks("modal-DiscussionComposer-filled");
    await byId("discussion-composer-save").click();
    await byId("discussion-composer").waitFor({ state: "detached" });
    await byId("discussion-thread").waitFor();
    discussion = (await byId("discussion-thread").getAttribute("data-hash"))!;
    const add = ops("document.add").find((f) => (f.args as unknown[])[1] === "discussion")!;
    const doc = (add.args as unknown[])[2] as Record<string, unknown>;
    expect(doc).toMatchObject({ name: "Trip <planning>", description: "Where to go in **June**", members: [{ userId: expect.anything(), role: "admin" }] });
    expect(Object.keys(doc.write as object).length).toBeGreaterThan(0);
    // Peer text is text: the name shows as typed, once it has come.
    await page.locator('[data-testid="discussion-title"]:not(:has(.skeleton))').waitFor();
    expect(await byId("discussion-title").textContent()).toBe("Trip <planning>");
    await byId("comments-empty").waitFor();
    await byId(`discussion-row-${discussion}`).waitFor();
  });

  it("a comment with a picked image, a reply in its thread, an edit and a delete", async () => {
    // A file as the picker or a drop hands it over (the harness has no
    // window-side file store): its record.
    const fileHash = "ab".repeat(32);
    await page.evaluate((h) => window.dispatchEvent(new CustomEvent("ostrel-files", { detail: [{ hash: h, name: "gradient.png", type: "image/png", size: 1234 }] })), fileHash);
    await page.locator('[data-testid^="composer-file-"]', { hasText: "gradient.png" }).waitFor();
    await byId("composer-input").fill("Look at **this** view");
    await byId("composer-send").click();
    const first = page.locator('[data-testid^="comment-text-"]', { hasText: "Look at this view" });
    await first.waitFor();
    expect(await first.locator("strong").textContent()).toBe("this");
    const commentAdd = ops("document.add").find((f) => (f.args as unknown[])[1] === "comment")!;
    const content = (commentAdd.args as unknown[])[2] as Record<string, unknown>;
    expect(content).toMatchObject({ comment: "Look at **this** view", files: [{ name: "gradient.png", type: "image/png" }] });
    expect(hexOf(content.parent)).toBe(discussion);
    expect(Object.keys(content.write as object).length).toBeGreaterThan(0);
    const hash = ((await first.getAttribute("data-testid")) ?? "").replace("comment-text-", "");
    // The image shows as a thumbnail link to the larger size.
    // The image shows as a thumbnail linked to its larger size, or, while
    // this device lacks it, as a file to fetch.
    await page.locator(`[data-testid="comment-${hash}"] :is(.comment-image, .comment-file)`).waitFor();
    expect(await page.locator(`[data-testid="comment-${hash}"] :is(.comment-image, .comment-file)`).count()).toBe(1);
    // The newest comment in view is marked read.
    await node.waitForRequests((r) => r.some((f) => f.op === "readCursor.mark"), "readCursor.mark");
    const mark = ops("readCursor.mark")[0].args as unknown[];
    expect(hexOf(mark[1])).toBe(discussion);
    expect(mark[2]).toBeGreaterThan(0);
    // The list follows: no unread mark on what has been read.
    await byId(`discussion-unread-${discussion}`).waitFor({ state: "detached" });
    await looks("view-discussion-filled");

    await byId(`comment-reply-${hash}`).click();
    await byId("composer-context").waitFor();
    await byId("composer-input").fill("Agreed, a reply");
    await byId("composer-send").click();
    const reply = page.locator(`[data-testid="comment-replies-${hash}"] [data-testid^="comment-text-"]`, { hasText: "Agreed, a reply" });
    await reply.waitFor();
    const replyAdd = ops("document.add").filter((f) => (f.args as unknown[])[1] === "comment").at(-1)!;
    const replyDoc = (replyAdd.args as unknown[])[2] as Record<string, unknown>;
    expect(hexOf(replyDoc.replyTo)).toBe(hash);
    // The reply is the discussion's too, shared as it is, so it reaches
    // the other members; the top level leaves it out.
    expect(hexOf(replyDoc.parent)).toBe(discussion);
    expect(replyDoc.share).toEqual({ ref: "parent" });
    expect(await page.locator('[data-testid="discussion-comments"] > .comment-block > article.comment > .comment-main > [data-testid^="comment-text-"]', { hasText: "Agreed, a reply" }).count()).toBe(0);
    // Replies are read one level at a time, by the comment's hash.
    expect(ops("comment.tree").some((f) => hexOf((f.args as unknown[])[0] ?? []) === hash)).toBe(true);

    await byId(`comment-edit-${hash}`).click();
    expect(await byId("composer-input").inputValue()).toBe("Look at **this** view");
    await byId("composer-input").fill("Look at *that* view");
    await byId("composer-send").click();
    await page.locator(`[data-testid="comment-text-${hash}"] em`, { hasText: "that" }).waitFor();

    const replyHash = ((await reply.getAttribute("data-testid")) ?? "").replace("comment-text-", "");
    await byId(`comment-delete-${replyHash}`).click();
    await byId("comment-delete-confirm").click();
    await byId(`comment-${replyHash}`).waitFor({ state: "detached" });
  });

  it("peer markdown with a script, a handler and a javascript: link renders inert", async () => {
    const violations: string[] = [];
    page.on("console", (m) => void (m.type() === "error" && violations.push(m.text())));
    const evil = [
      "<script>window.__pwned = 'script'</script>",
      '<img src="x" onerror="window.__pwned = \'handler\'">',
      "[click me](javascript:window.__pwned='link')",
      '![pic](/image/00ff/square100) ![far](http://127.0.0.1:9/x.png)',
      '<a href="https://example.invalid" onclick="window.__pwned=\'click\'">site</a> and [web](https://example.invalid/page)',
    ].join("\n\n");
    await call("document.add", [`hex:${node.identity}`, "comment", { comment: evil, parent: `hex:${discussion}` }]);
    const text = page.locator('[data-testid^="comment-text-"]', { hasText: "click me" });
    await text.waitFor();
    await text.locator("a", { hasText: "click me" }).click();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: string }).__pwned)).toBeUndefined();
    // No element, no handler, no script address came through.
    const attributes = await text.evaluate((el) => [...el.querySelectorAll("*")].flatMap((e) => [e.tagName.toLowerCase(), ...[...e.attributes].map((a) => `${a.name}=${a.value}`)]));
    expect(attributes.filter((a) => /^(script|iframe|on\w+=)|javascript:/i.test(a))).toEqual([]);
    // Raw HTML in the source stays as its text.
    expect(await text.textContent()).toContain("<script>");
    // Links keep only web addresses and open outside the app; images load
    // only from the media scheme, "/image/" paths rewritten to it.
    expect(await text.locator("a", { hasText: "click me" }).getAttribute("href")).toBeNull();
    expect(await text.locator("a", { hasText: "web" }).getAttribute("target")).toBe("_blank");
    const srcs = await text.locator("img").evaluateAll((els) => els.map((e) => e.getAttribute("src")));
    expect(srcs).toEqual(["ostrel://image/00ff/square100", null]);
  });

  it("a long discussion opens on its newest page and pages back on demand", async () => {
    const write = await call("schema.writeRules", ["discussion"]);
    const long = (await call("document.add", [`hex:${node.identity}`, "discussion", { write, name: "Long one", members: [{ userId: `hex:${node.identity}`, role: "admin" }] }])) as string;
    for (let i = 0; i < 75; i++) {
      await call("document.add", [`hex:${node.identity}`, "comment", { comment: `number ${i}`, parent: `hex:${long}` }]);
    }
    const before = ops("comment.tree").length;
    await byId(`discussion-row-${long}`).click();
    await page.locator('[data-testid^="comment-text-"]', { hasText: "number 74" }).waitFor();
    const count = () => page.locator('[data-testid="discussion-comments"] > .comment-block > .comment').count();
    expect(await count()).toBe(30);
    const first = ops("comment.tree").slice(before).find((f) => (f.args as unknown[])[0] === null)!;
    expect((first.args as unknown[])[1]).toMatchObject({ limit: 30 });
    await byId("comments-earlier").click();
    await page.locator('[data-testid^="comment-text-"]', { hasText: "number 15" }).waitFor();
    expect(await count()).toBe(60);
    // Earlier pages are asked for by time, never the whole discussion.
    const paged = ops("comment.tree").slice(before).filter((f) => (f.args as unknown[])[0] === null);
    expect(paged.some((f) => typeof ((f.args as unknown[])[1] as Record<string, unknown>).before === "number")).toBe(true);
    expect(paged.every((f) => (((f.args as unknown[])[1] as Record<string, number>).limit ?? 100) <= 31)).toBe(true);
    await byId("comments-earlier").click();
    await page.locator('[data-testid^="comment-text-"]', { hasText: "number 0" }).waitFor();
    expect(await count()).toBe(75);
    await byId("comments-earlier").waitFor({ state: "detached" });
    await byId(`discussion-row-${discussion}`).click();
    await byId("discussion-title").filter({ hasText: "Trip" }).waitFor();
  });

  it("the side panels and dialogs of a discussion", async () => {
    await byId("discussion-detail").click();
    await byId("discussion-detail-panel").waitFor();
    await page.locator('[data-testid="detail-name"]', { hasText: "Trip <planning>" }).waitFor();
    await page.locator('[data-testid^="detail-member-"]').first().waitFor();
    await looks("aside-DiscussionDetail-filled");
    await byId("detail-edit").click();
    await byId("discussion-composer").waitFor();
    expect(await byId("field-name").inputValue()).toBe("Trip <planning>");
    await byId("field-name").fill("Trip plans");
    await byId("discussion-composer-save").click();
    await byId("discussion-composer").waitFor({ state: "detached" });
    await page.locator('[data-testid="detail-name"]', { hasText: "Trip plans" }).waitFor();
    expect(ops("document.save").length).toBeGreaterThan(0);

    await byId("detail-members").click();
    await byId("members-panel").waitFor();
    await byId("members-empty").waitFor();
    await looks("modal-MembersPanel-empty");
    await byId("members-invite").click();
    await byId("invite-modal").waitFor();
    await byId("contact-picker-empty").waitFor();
    await looks("modal-InviteModal-empty");
    await page.keyboard.press("Escape");
    await byId("invite-modal").waitFor({ state: "detached" });
    await byId("members-panel").waitFor();
    await byId("members-direct-add").click();
    await byId("direct-add").waitFor();
    await looks("modal-DirectAddModal-empty");
    await page.keyboard.press("Escape");
    await byId("direct-add").waitFor({ state: "detached" });
    await byId("members-panel").waitFor();
    await page.keyboard.press("Escape");
    await byId("members-panel").waitFor({ state: "detached" });
    await byId("aside-close").click();
    await byId("discussion-detail-panel").waitFor({ state: "detached" });

    await byId("discussion-compose").click();
    await byId("composer").waitFor();
    await looks("modal-Composer-empty");
    await page.locator('[data-testid="composer"] [data-testid="composer-input"]').fill("A longer message\n\n- one\n- two");
    await looks("modal-Composer-filled");
    await page.locator('[data-testid="composer"] [data-testid="composer-send"]').click();
    await byId("composer").waitFor({ state: "detached" });
    await page.locator('[data-testid^="comment-text-"] li', { hasText: "two" }).waitFor();

    const author = page.locator('[data-testid^="comment-author-"]').first();
    await author.click();
    await byId("user-card").waitFor();
    expect(await byId("user-card-uid").textContent()).toBe(node.identity);
    await looks("aside-UserCard-filled");
    await byId("aside-close").click();
  });

  it("the comments panel of a document makes its discussion on the first comment", async () => {
    // A workspace: a document that takes a discussion as its child.
    const wsRules = await call("schema.writeRules", ["workspace"]);
    const photo = (await call("document.add", [`hex:${node.identity}`, "workspace", { write: wsRules, name: "Team", members: [{ userId: `hex:${node.identity}`, role: "admin" }] }])) as string;
    await page.evaluate((h) => {
      (window as unknown as { ostrelStore: { update(f: (s: Record<string, unknown>) => void): void } }).ostrelStore.update((s) => {
        s.aside = "aside:Comments";
        s.subject = h;
      });
    }, photo);
    await byId("comments-panel-empty").waitFor();
    await looks("aside-Comments-empty");
    // Opening the panel makes nothing.
    expect(ops("document.add").filter((f) => (f.args as unknown[])[1] === "discussion").length).toBe(2);
    await page.locator('[data-testid="comments-panel"] [data-testid="composer-input"]').fill("First words");
    await page.locator('[data-testid="comments-panel"] [data-testid="composer-send"]').click();
    await page.locator('[data-testid="comments-panel"] [data-testid^="comment-text-"]', { hasText: "First words" }).waitFor();
    const made = ops("document.add").filter((f) => (f.args as unknown[])[1] === "discussion").at(-1)!;
    expect(hexOf(((made.args as unknown[])[2] as Record<string, unknown>).parent)).toBe(photo);
    await looks("aside-Comments-filled");
    await byId("aside-close").click();
  });
});
