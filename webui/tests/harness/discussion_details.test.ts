// What a person meets in a discussion and around it, in Chromium against a
// real backend: a message longer than a comment may be is refused with a
// count of what is over, never cut; the replies of a comment are counted on
// its button, which a comment without replies does not have; a side panel leaves the view's header in sight; the sidebar
// names the identity as every screen does, by its profile; a video post
// saved before its file's length is read waits for it; the gatekeeper page
// says what is wrong in a person's words.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startNodePage, type Frame, type HarnessNode, type NodePage } from "./harness";
import { addComments, call, dropFiles, looks, make, setState, shot } from "./screens";

const WIDE = { width: 1280, height: 860 };
// The comment type's limit, in code points.
const LIMIT = 8192;

let run: NodePage;
let node: HarnessNode;
let page: Page;
let me = "";
let discussion = "";

const byId = (id: string) => page.getByTestId(id);
const commentsSent = () => node.requests.filter((f: Frame) => f.op === "document.add" && (f.args as unknown[])[1] === "comment").map((f) => ((f.args as unknown[])[2] as { comment: string }).comment);

beforeAll(async () => {
  run = await startNodePage({ viewport: WIDE });
  ({ node, page } = run);
  me = node.identity;
  discussion = await make(page, me, "discussion", { name: "Details" });
  await byId("nav-discussion").click();
  await byId(`discussion-row-${discussion}`).click();
  await byId("comments-empty").waitFor();
});

afterAll(async () => {
  await run?.stop();
});

describe("a long message", () => {
  const left = () => byId("composer-left");

  it("shows what is left only near the limit, counted in characters as the store counts them", async () => {
    await byId("composer-input").fill("a".repeat(LIMIT - 1500));
    expect(await left().isHidden()).toBe(true);
    await byId("composer-input").fill("a".repeat(LIMIT - 192));
    expect(await left().textContent()).toBe("192 characters left");
    // An emoji is one character, though two units of the page's text.
    await byId("composer-input").fill("😀".repeat(LIMIT));
    expect(await left().getAttribute("data-left")).toBe("0");
    expect(await byId("composer-send").isEnabled()).toBe(true);
  });

  it("of 100 KB is refused, saying by how much, and goes once shortened, whole", async () => {
    const pasted = "x".repeat(100 * 1024);
    await byId("composer-input").fill(pasted);
    expect(await byId("composer-input").inputValue()).toHaveLength(pasted.length);
    expect(await left().textContent()).toBe(`${pasted.length - LIMIT} characters too many: shorten the message to send it`);
    expect(await byId("composer-send").isDisabled()).toBe(true);
    expect(await byId("composer-input").getAttribute("aria-invalid")).toBe("true");
    await looks(page, "view-discussion-message-too-long");
    await byId("composer-input").press("Enter");
    // Shortened to the limit, it goes: the one sent is the whole text, and
    // nothing went before it.
    const exact = "y".repeat(LIMIT - 1) + "😀";
    await byId("composer-input").fill(exact);
    await byId("composer-send").click();
    await page.locator('[data-testid^="comment-text-"]').waitFor();
    // (Compared as a whole, the texts too long to print.)
    expect(commentsSent().map((c) => c === exact)).toEqual([true]);
    expect((await page.locator('[data-testid^="comment-text-"]').textContent())?.trim() === exact).toBe(true);
  });
});

describe("replies", () => {
  it("are counted on the button that shows them, which a comment without any has not", async () => {
    const first = (await page.locator('[data-testid="discussion-comments"] article.comment').first().getAttribute("data-testid"))!.replace("comment-", "");
    expect(await page.locator('[data-testid^="comment-thread-"]').count()).toBe(0);
    // Its actions in sight: Reply, Edit and Delete, no Replies.
    await byId(`comment-reply-${first}`).scrollIntoViewIfNeeded();
    await shot(page, "view-discussion-comment-without-replies");
    await addComments(page, me, discussion, [
      { comment: "first answer", replyTo: first },
      { comment: "second answer", replyTo: first },
    ]);
    await page.locator(`[data-testid="comment-thread-${first}"][data-count="2"]`).waitFor();
    expect(await byId(`comment-thread-${first}`).textContent()).toBe("2 replies");
    await byId(`comment-thread-${first}`).click();
    await page.locator(`[data-testid="comment-replies-${first}"] .comment`).nth(1).waitFor();
    expect(await byId(`comment-thread-${first}`).textContent()).toBe("2 replies");
  });
});

describe("a side panel", () => {
  it("leaves the view's header and its actions in sight", async () => {
    await byId("discussion-detail").click();
    await byId("discussion-detail-panel").waitFor();
    for (const id of ["discussion-title", "discussion-members", "discussion-compose", "discussion-detail"]) {
      const clear = await byId(id).evaluate((el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !!hit && el.contains(hit);
      });
      expect(clear, id).toBe(true);
    }
    await looks(page, "view-discussion-with-panel");
    await byId("aside-close").click();
  });
});

describe("the sidebar's name", () => {
  it("is the profile's, and follows its edits", async () => {
    const profile = await make(page, me, "profile", { alias: "Robin Rowan" }, false);
    await page.locator('[data-testid="identity-current"]', { hasText: "Robin Rowan" }).waitFor();
    await call(page, "document.edit", [`hex:${me}`, `hex:${profile}`, { $set: { alias: "Robin Two" } }]);
    await page.locator('[data-testid="identity-current"]', { hasText: "Robin Two" }).waitFor();
    // The same name on the comments.
    expect(await page.locator(".comment-name").first().textContent()).toBe("Robin Two");
  });
});

describe("a video post saved as soon as its file is chosen", () => {
  it("waits for the file's length and carries it", async () => {
    const channel = await make(page, me, "channel", { name: "Clips" });
    // The page's video elements read a stored video's metadata only when the
    // test lets them (Chromium here cannot load the program's scheme): the
    // save comes first, the length after it.
    await page.evaluate(() => {
      const w = window as unknown as { releaseMetadata: () => void };
      const gate = new Promise<void>((resolve) => (w.releaseMetadata = resolve));
      const src = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "src")!;
      Object.defineProperty(HTMLMediaElement.prototype, "src", {
        configurable: true,
        get() {
          return src.get!.call(this);
        },
        set(value: string) {
          if (!String(value).startsWith("ostrel://video/")) return src.set!.call(this, value);
          void gate.then(() => {
            Object.defineProperty(this, "duration", { configurable: true, value: 3.5 });
            this.dispatchEvent(new Event("loadedmetadata"));
          });
        },
      });
    });
    await setState(page, { modal: "modal:VideoPostComposer", modalSubject: `channel:${channel}` });
    await byId("field-title").fill("Quick one");
    await byId("field-description").fill("saved at once");
    await dropFiles(page, [{ hash: "cd".repeat(32), name: "quick.mp4", type: "video/mp4", size: 4096 }]);
    await byId("video-file-name").waitFor();
    await byId("video-composer-save").click();
    await page.evaluate(() => (window as unknown as { releaseMetadata: () => void }).releaseMetadata());
    await byId("video-post-composer").waitFor({ state: "detached" });
    const add = node.requests.find((f: Frame) => f.op === "document.add" && (f.args as unknown[])[1] === "videoPost")!;
    expect(((add.args as unknown[])[2] as { videoFile: Record<string, unknown> }).videoFile).toMatchObject({ name: "quick.mp4", duration: 3.5 });
  });
});

describe("the gatekeeper page without a gatekeeper", () => {
  it("says what the gatekeeper is, that it is not running and what to do; the system's text only behind details", async () => {
    await byId("nav-gate").click();
    await page.locator('[data-testid="gate-ping"][data-running="false"]').waitFor();
    const said = (await byId("gate-ping").innerText()).trim();
    expect(said).toContain("The gatekeeper is not running.");
    expect(said).toContain("is a separate program on this computer");
    expect(said).not.toContain("gatekeeperd");
    expect(said).not.toContain("os error");
    expect(await byId("gate-ping-error").isVisible()).toBe(false);
    expect(await byId("gate-rules").count()).toBe(0);
    await looks(page, "view-gate-not-running");
  });
});
