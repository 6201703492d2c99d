// What Discover's search finds, opened with a click in Chromium against a
// real backend: every kind the search returns opens where it lives. A
// comment opens in its discussion, earlier pages read until it shows, and
// is scrolled to, marked and focused; a reply opens in its thread; a
// comment on a video post opens in the post's comments, which are not
// listed among the discussions. A card's length reads as a clock.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startNodePage, type HarnessNode, type NodePage } from "./harness";
import { addComments, call, looks, make } from "./screens";

const WIDE = { width: 1280, height: 860 };

let run: NodePage;
let node: HarnessNode;
let page: Page;
let me = "";
// The documents found, by name.
const made: Record<string, string> = {};

const byId = (id: string) => page.getByTestId(id);

// The hash of the one comment with this text among a discussion's own
// comments, or among the replies to a comment.
async function commentHash(discussion: string, comment: string, repliesTo?: string): Promise<string> {
  const found = (await page.evaluate(
    async ([parent, comment, repliesTo]) => {
      const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
      const bytes = (hex: string) => Uint8Array.from(hex.match(/../g)!.map((h) => parseInt(h, 16)));
      const [, rows] = await rpc.requestAsync("comment.tree", repliesTo ? [bytes(repliesTo)] : [null, { parent: bytes(parent), limit: 10000 }]);
      return (rows as { hash: { hex: string }; comment: string }[]).filter((c) => c.comment === comment).map((c) => c.hash.hex);
    },
    [discussion, comment, repliesTo ?? ""] as const,
  )) as string[];
  expect(found).toHaveLength(1);
  return found[0];
}

// The element is shown inside the scrolling box that holds it.
async function inView(testId: string): Promise<boolean> {
  return byId(testId).evaluate((el) => {
    let box: Element | null = el.parentElement;
    while (box && getComputedStyle(box).overflowY !== "auto") box = box.parentElement;
    const r = el.getBoundingClientRect();
    const b = (box ?? document.documentElement).getBoundingClientRect();
    return r.top >= b.top - 1 && r.top < b.bottom && r.height > 0;
  });
}

const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.testid ?? "");

beforeAll(async () => {
  run = await startNodePage({ viewport: WIDE });
  ({ node, page } = run);
  me = node.identity;

  // A discussion whose found comment lies far back: more than one earlier
  // page of the size a search reads is between it and the newest.
  made.discussion = await make(page, me, "discussion", { name: "Axolotl corner" });
  await addComments(page, me, made.discussion, [{ comment: "bison early words" }]);
  await addComments(page, me, made.discussion, [{ comment: "caribou root" }]);
  await addComments(page, me, made.discussion, Array.from({ length: 450 }, (_, i) => ({ comment: `filler ${i}` })));
  made.comment = await commentHash(made.discussion, "bison early words");
  made.root = await commentHash(made.discussion, "caribou root");
  await addComments(page, me, made.discussion, [{ comment: "caribou answer", replyTo: made.root }]);
  made.reply = await commentHash(made.discussion, "caribou answer", made.root);

  made.channel = await make(page, me, "channel", { name: "Egret channel", description: "birds", share: { public: true } });
  made.video = await make(page, me, "videoPost", { title: "Falcon video", description: "a short one", parent: `hex:${made.channel}`, share: { ref: "parent" }, videoFile: { hash: `hex:${"cd".repeat(32)}`, name: "falcon.mp4", type: "video/mp4", duration: 3 } }, false);
  // The comments of the video post, as its panel makes them.
  made.videoComments = await make(page, me, "discussion", { name: "Comments", parent: `hex:${made.video}` });
  await addComments(page, me, made.videoComments, [{ comment: "dingo remark" }]);
  made.videoComment = await commentHash(made.videoComments, "dingo remark");

  made.album = await make(page, me, "album", { name: "Gecko album", photos: [] });
  made.playlist = await make(page, me, "playlist", { name: "Heron songs", tracks: [] });
  made.presentation = await make(page, me, "presentation", { name: "Ibis slides", slides: [] });
  made.profile = await make(page, me, "profile", { alias: "Jackal Jones" }, false);

  // A forum followed and announced: its card is found.
  [made.forum, made.forumCard] = await page.evaluate(async (uid) => {
    const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
    const id = Uint8Array.from(uid.match(/../g)!.map((h) => parseInt(h, 16)));
    const forum = { title: "Koala forum", description: "eucalyptus" };
    const [, key] = await rpc.requestAsync("forum.key", [forum]);
    const [e] = await rpc.requestAsync("forum.follow", [{ uid: id, ...forum, license: (key as { license: unknown }).license }]);
    if (e !== undefined) throw new Error(JSON.stringify(e));
    const [, announced] = await rpc.requestAsync("forum.announce", [{ uid: id, ...forum }]);
    const { key: k, card } = announced as { key: { hex: string }; card: { hex: string } };
    return [k.hex, card.hex];
  }, me);
});

afterAll(async () => {
  await run?.stop();
});

describe("a search result opens where the document lives", () => {
  const marked = (hash: string) => page.locator(`[data-testid="comment-${hash}"][data-marked="true"]`);
  const cases: { name: string; query: string; found: () => string; opened: () => Promise<void> }[] = [
    {
      name: "a discussion in the discussion view",
      query: "axolotl",
      found: () => made.discussion,
      opened: () => page.locator(`[data-testid="discussion-thread"][data-hash="${made.discussion}"]`).waitFor(),
    },
    {
      name: "a comment far back in its discussion, scrolled to, marked and focused",
      query: "bison",
      found: () => made.comment,
      opened: async () => {
        await page.locator(`[data-testid="discussion-thread"][data-hash="${made.discussion}"]`).waitFor();
        await marked(made.comment).waitFor();
        await page.waitForFunction((id) => (document.activeElement as HTMLElement | null)?.dataset.testid === id, `comment-${made.comment}`);
        expect(await inView(`comment-${made.comment}`)).toBe(true);
        expect(await page.locator('[data-marked="true"]').count()).toBe(1);
      },
    },
    {
      name: "a reply in its thread, opened under the comment it answers",
      query: "caribou answer",
      found: () => made.reply,
      opened: async () => {
        await byId(`comment-replies-${made.root}`).locator(`[data-testid="comment-${made.reply}"][data-marked="true"]`).waitFor();
        expect(await byId(`comment-thread-${made.root}`).getAttribute("aria-expanded")).toBe("true");
        // It scrolls into view once its thread has been read.
        await page.waitForFunction((id) => {
          const r = document.querySelector(`[data-testid="${id}"]`)!.getBoundingClientRect();
          const box = document.querySelector('[data-testid="discussion-comments"]')!.getBoundingClientRect();
          return r.top >= box.top - 1 && r.top < box.bottom;
        }, `comment-${made.reply}`);
      },
    },
    {
      name: "a comment on a video post in the post's comments",
      query: "dingo",
      found: () => made.videoComment,
      opened: async () => {
        await byId("comments-panel").locator(`[data-testid="comment-${made.videoComment}"][data-marked="true"]`).waitFor();
        expect(await page.getByTestId("discussion-thread").count()).toBe(0);
      },
    },
    { name: "a channel in its panel", query: "egret", found: () => made.channel, opened: () => page.locator(`[data-testid="channel-detail"]`).getByText("Egret channel").first().waitFor() },
    { name: "a video post in its panel", query: "falcon", found: () => made.video, opened: () => page.locator('[data-testid="video-post-title"]', { hasText: "Falcon video" }).waitFor() },
    { name: "an album in the albums view", query: "gecko", found: () => made.album, opened: () => page.locator(`[data-testid="album-row-${made.album}"][aria-current="true"]`).waitFor() },
    { name: "a playlist in the music view", query: "heron", found: () => made.playlist, opened: () => page.locator(`[data-testid="playlist-row-${made.playlist}"][aria-current="true"]`).waitFor() },
    { name: "a presentation in its view", query: "ibis", found: () => made.presentation, opened: () => page.locator(`[data-testid="presentation-row-${made.presentation}"][aria-current="true"]`).waitFor() },
    { name: "a profile in its person's card", query: "jackal", found: () => made.profile, opened: () => page.locator('[data-testid="user-card-uid"]', { hasText: me }).waitFor() },
    {
      name: "a followed forum's card in the forum",
      query: "koala",
      found: () => made.forumCard,
      opened: () => page.locator(`[data-testid="forum-view"][data-key="${made.forum}"]`).waitFor(),
    },
  ];

  it.each(cases)("$name", async ({ query, found, opened }) => {
    await byId("nav-discover").click();
    await byId("discover-search").fill(query);
    await byId(`result-${found()}`).click();
    await opened();
    if (await byId("aside-close").count()) await byId("aside-close").click();
  });

  it("the marked comment in both themes and languages", async () => {
    await byId("nav-discover").click();
    await byId("discover-search").fill("bison");
    await byId(`result-${made.comment}`).click();
    await page.locator(`[data-testid="comment-${made.comment}"][data-marked="true"]`).waitFor();
    // Scrolled to and focused a few frames after it is marked: the pictures
    // wait for that, and the theme and language changes must not move it.
    await page.waitForFunction((id) => (document.activeElement as HTMLElement | null)?.dataset.testid === id, `comment-${made.comment}`);
    await looks(page, "view-discussion-found-comment");
    expect(await focused()).toBe(`comment-${made.comment}`);
  });
});

describe("a video post's comments stay with it", () => {
  it("the discussion holding them is not among the discussions", async () => {
    await byId("nav-discussion").click();
    await byId(`discussion-row-${made.discussion}`).waitFor();
    expect(await byId(`discussion-row-${made.videoComments}`).count()).toBe(0);
    expect(await page.locator('[data-testid^="discussion-row-"]').count()).toBe(1);
  });
});

describe("a card's length", () => {
  it("reads as a clock, seconds included", async () => {
    await call(page, "card.ensure", [`hex:${me}`, `hex:${made.video}`]);
    await byId("nav-discover").click();
    await byId("discover-search").fill("");
    const tile = page.locator(`[data-testid^="card-"][data-ref="${made.video}"]`);
    await tile.waitFor();
    expect(await tile.locator(".media-duration").textContent()).toBe("0:03");
  });
});
