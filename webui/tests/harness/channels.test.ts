// Channels, video posts, the player, subscriptions, continue watching and
// discover in Chromium against a real backend: a public channel and a video
// post made in their composers and announced by their cards, the player
// resuming where it was closed, subscribing and unsubscribing, the search
// (words, prefixes, folded accents, nothing asked for punctuation alone),
// the channel made private withdrawing the cards, and screenshots of each
// state empty and filled, in both themes and languages.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type Frame, type HarnessNode } from "./harness";
import { call, connected, dropFiles, hexOf, looks } from "./screens";

const WIDE = { width: 1280, height: 860 };

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let channel = "";
let post = "";
const video = { hash: "cd".repeat(32), name: "crème brûlée.mp4", type: "video/mp4", size: 4096 };
const poster = { hash: "ef".repeat(32), name: "poster.png", type: "image/png", size: 512 };

const ops = (op: string) => node.requests.filter((f: Frame) => f.op === op);
const byId = (id: string) => page.getByTestId(id);
const args = (f: Frame) => f.args as unknown[];

beforeAll(async () => {
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: WIDE }));
  await connected(page);
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("channels", () => {
  it("a fresh node shows empty channels, subscriptions, continue watching and discover", async () => {
    await byId("nav-channels").click();
    await byId("channels-empty").waitFor();
    await looks(page, "view-channels-empty");
    await byId("channels-continue").click();
    await byId("continue-empty").waitFor();
    await looks(page, "aside-ContinueWatching-empty");
    await byId("channels-subscriptions").click();
    await byId("subscriptions-empty").waitFor();
    await looks(page, "aside-Subscriptions-empty");
    await byId("aside-close").click();
    await byId("nav-discover").click();
    await byId("discover-empty").waitFor();
    await looks(page, "view-discover-empty");
  });

  it("a public channel made in its composer carries its maker as admin and is announced by its card", async () => {
    await byId("nav-channels").click();
    await byId("channels-new").click();
    await byId("channel-composer").waitFor();
    await byId("field-name").waitFor();
    await looks(page, "modal-ChannelComposer-empty");
    await byId("channel-composer-save").click();
    await page.locator(".field-error", { hasText: "The channel needs a name." }).waitFor();
    await byId("field-name").fill("Kitchen <lab>");
    await byId("field-description").fill("Desserts, **slowly**");
    await looks(page, "modal-ChannelComposer-filled");
    await byId("channel-composer-save").click();
    await byId("channel-composer").waitFor({ state: "detached" });
    await byId("channel-detail").waitFor();
    channel = (await page.locator('[data-testid="channel-detail"] [data-hash]').getAttribute("data-hash"))!;
    const add = ops("document.add").find((f) => args(f)[1] === "channel")!;
    const doc = args(add)[2] as Record<string, unknown>;
    expect(doc).toMatchObject({ name: "Kitchen <lab>", description: "Desserts, **slowly**", share: { public: true }, members: [{ role: "admin" }] });
    expect(Object.keys(doc.write as object).length).toBeGreaterThan(0);
    expect(hexOf((doc.members as { userId: unknown }[])[0].userId)).toBe(node.identity);
    await node.waitForRequests((r) => r.some((f) => f.op === "card.ensure" && hexOf(args(f)[1]) === channel), "card.ensure of the channel");
    // Peer text is text.
    expect(await byId("channel-detail-name").textContent()).toBe("Kitchen <lab>");
    expect(await page.locator('[data-testid="channel-detail-description"] strong').textContent()).toBe("slowly");
    await byId("channel-no-videos").waitFor();
    // A banner that is not on this device is a placeholder, not a broken image.
    await page.locator('[data-testid="channel-detail-banner"][data-poster="placeholder"]').waitFor();
    await looks(page, "aside-ChannelDetail-empty");
  });

  it("a video post with its file and poster, in the channel, shared as the channel is", async () => {
    await byId("channel-new-video").click();
    await byId("video-post-composer").waitFor();
    await byId("field-title").waitFor();
    await looks(page, "modal-VideoPostComposer-empty");
    await byId("video-composer-save").click();
    await page.locator(".field-error", { hasText: "The video needs a title" }).first().waitFor();
    expect(ops("document.add").filter((f) => args(f)[1] === "videoPost")).toHaveLength(0);
    await byId("field-title").fill("Crème brûlée at home");
    await byId("field-description").fill("Caramelised **sugar** on top");
    await byId("field-tags").fill("dessert, french, dessert");
    await byId("field-tags").press("Enter");
    await byId("field-tags-item-1").filter({ hasText: "french" }).waitFor();
    await dropFiles(page, [video, poster]);
    await byId("video-file-name").waitFor();
    await looks(page, "modal-VideoPostComposer-filled");
    await byId("video-composer-save").click();
    await byId("video-post-composer").waitFor({ state: "detached" });
    await byId("video-post").waitFor();
    post = (await page.locator('[data-testid="video-post"] [data-hash]').getAttribute("data-hash"))!;
    const add = ops("document.add").find((f) => args(f)[1] === "videoPost")!;
    const doc = args(add)[2] as Record<string, unknown>;
    expect(doc).toMatchObject({ title: "Crème brûlée at home", share: { ref: "parent" }, tags: ["dessert", "french"], videoFile: { name: video.name, type: "video/mp4" }, bannerImage: { name: "poster.png" } });
    expect(hexOf(doc.parent)).toBe(channel);
    expect(hexOf((doc.videoFile as { hash: unknown }).hash)).toBe(video.hash);
    await node.waitForRequests((r) => r.some((f) => f.op === "card.ensure" && hexOf(args(f)[1]) === post), "card.ensure of the post");
    const cards = (await call(page, "card.list", [{}])) as { refType: string; title: string }[];
    expect(cards.map((c) => [c.refType, c.title]).sort()).toEqual([
      ["channel", "Kitchen <lab>"],
      ["videoPost", "Crème brûlée at home"],
    ]);
    expect(await page.locator('[data-testid="video-post-description"] strong').textContent()).toBe("sugar");
    await page.locator('[data-testid="video-post-poster-image"][data-poster="placeholder"]').waitFor();
    await looks(page, "aside-VideoPost-filled");
    await byId("video-post-channel").click();
    await page.locator(`[data-testid="channel-videos"] [data-testid="video-tile-${post}"]`).waitFor();
    await looks(page, "aside-ChannelDetail-filled");
  });

  it("the player resumes where it was closed, and continue watching lists it", async () => {
    await byId(`video-tile-${post}`).first().click();
    await byId("video-post-watch").click();
    await byId("video-viewer").waitFor();
    // The file is not on this device: the player offers to fetch it.
    await byId("video-viewer-fetch").waitFor();
    await page.locator('[data-testid="video-viewer-stage"][data-resume="0"]').waitFor();
    await looks(page, "modal-VideoViewer-missing");
    // Midway, then closed: the place is saved.
    await byId("video-viewer-video").evaluate((v: HTMLVideoElement) => void (v.currentTime = 42.5));
    await page.keyboard.press("Escape");
    await byId("video-viewer").waitFor({ state: "detached" });
    await node.waitForRequests((r) => r.some((f) => f.op === "video.progress.set" && args(f)[0] === video.hash && args(f)[1] === 42.5), "the place saved on close");
    await byId("video-post-watch").click();
    await page.locator('[data-testid="video-viewer-stage"][data-resume="42.5"]').waitFor();
    expect(await byId("video-viewer-video").evaluate((v: HTMLVideoElement) => v.currentTime)).toBeCloseTo(42.5, 1);
    await page.keyboard.press("Escape");
    await byId("video-viewer").waitFor({ state: "detached" });

    await byId("nav-channels").click();
    await byId("channels-continue").click();
    const row = byId(`continue-${video.hash}`);
    await row.waitFor();
    expect(await row.textContent()).toContain("Crème brûlée at home");
    expect(await row.textContent()).toContain("0:42");
    await looks(page, "aside-ContinueWatching-filled");
    await row.click();
    await page.locator('[data-testid="video-viewer-stage"][data-resume="42.5"]').waitFor();
    await page.keyboard.press("Escape");
    await byId("video-viewer").waitFor({ state: "detached" });
  });

  it("subscribing lists the channel under subscriptions; unsubscribing removes it", async () => {
    await byId(`channel-row-${channel}`).click();
    const button = byId("channel-subscribe");
    await page.locator('[data-testid="channel-subscribe"][data-subscribed="false"]').waitFor();
    await button.click();
    await page.locator('[data-testid="channel-subscribe"][data-subscribed="true"]').waitFor();
    const add = ops("document.add").find((f) => args(f)[1] === "subscription")!;
    expect(hexOf((args(add)[2] as { channelHash: unknown }).channelHash)).toBe(channel);
    expect(await call(page, "subscription.check", [`hex:${node.identity}`, `hex:${channel}`])).toMatchObject({ subscribed: true });
    await byId("aside-close").click();
    await byId("channels-subscriptions").click();
    await byId(`subscription-${channel}`).waitFor();
    await looks(page, "aside-Subscriptions-filled");
    await byId(`subscription-${channel}`).click();
    await page.locator('[data-testid="channel-subscribe"][data-subscribed="true"]').click();
    await page.locator('[data-testid="channel-subscribe"][data-subscribed="false"]').waitFor();
    expect(ops("document.delete")).toHaveLength(1);
    await byId("aside-close").click();
    await looks(page, "view-channels-filled");
  });

  it("discover lists the cards and opens a present one; search finds words, prefixes and folded accents", async () => {
    await byId("nav-discover").click();
    await byId("discover-cards").waitFor();
    const postCard = page.locator(`[data-ref="${post}"]`);
    await postCard.waitFor();
    await looks(page, "view-discover-filled");
    await postCard.getByRole("button").click();
    await page.locator(`[data-testid="video-post"] [data-hash="${post}"]`).waitFor();
    await byId("aside-close").click();
    // Only the channels' cards.
    await byId("discover-type-channel").click();
    await node.waitForRequests((r) => r.some((f) => f.op === "card.list" && (args(f)[0] as { refType?: string }).refType === "channel"), "card.list of channels");
    await page.locator(`[data-ref="${post}"]`).waitFor({ state: "detached" });
    await page.locator(`[data-ref="${channel}"]`).waitFor();
    await byId("discover-type-channel").click();

    const field = byId("discover-search");
    const searchFor = async (query: string) => {
      const before = ops("search").length;
      await field.fill(query);
      await node.waitForRequests((r) => r.filter((f) => f.op === "search").length > before && args(r.filter((f) => f.op === "search").at(-1)!)[0] === query, `search for ${query}`);
      await page.locator('[data-testid="discover-results"], [data-testid="discover-no-match"]').first().waitFor();
    };
    for (const query of ["brulee", "Crème", "bru", "CREME BRU"]) {
      await searchFor(query);
      await page.locator(`[data-testid="results-videoPost"] [data-testid="result-${post}"]`).waitFor();
    }
    await looks(page, "view-discover-search");
    await searchFor("nothingsuch");
    await byId("discover-no-match").waitFor();
    // Punctuation alone asks for nothing. Typed over the cleared field, so
    // that the no-match waited for is its own and not the last query's.
    await field.fill("");
    await byId("discover-cards").waitFor();
    const searches = ops("search").length;
    await field.fill("?!… --");
    await byId("discover-no-match").waitFor();
    expect(ops("search").length).toBe(searches);
    await field.fill("");
    await byId("discover-cards").waitFor();
    await looks(page, "view-discover-nomatch-cleared");
  });

  it("a channel made private withdraws its card and its videos' cards", async () => {
    await byId("nav-channels").click();
    await byId(`channel-row-${channel}`).click();
    await byId("channel-edit").click();
    await byId("channel-composer").waitFor();
    expect(await byId("field-name").inputValue()).toBe("Kitchen <lab>");
    await page.locator('[data-testid="channel-share-public"]:checked').waitFor();
    await byId("channel-share-private").check();
    await byId("channel-composer-save").click();
    await byId("channel-composer").waitFor({ state: "detached" });
    const save = ops("document.save").at(-1)!;
    expect((args(save)[2] as Record<string, unknown>).share).toEqual({});
    await byId("nav-discover").click();
    await byId("discover-empty").waitFor();
    expect(await call(page, "card.list", [{}])).toEqual([]);
  });
});
