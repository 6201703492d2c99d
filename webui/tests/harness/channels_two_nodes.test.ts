// Two people on loopback, each with a node and a page: A's public channel
// and video post reach B as cards; B opens the post's card before holding
// its channel (absent, fetched, then shown), subscribes, plays the post,
// closes it midway and resumes there; A makes the channel private and the
// cards leave B's Discover.
import { afterAll, beforeAll, expect, it } from "vitest";
import { startNodePair, type NodePair } from "./harness";
import { call, shot } from "./screens";

let pair: NodePair;

beforeAll(async () => {
  pair = await startNodePair({ viewport: { width: 1280, height: 860 } });
  await pair.meet();
});

afterAll(() => pair?.stop());

it("a public post found in Discover is fetched, played and resumed; made private, its card leaves", async () => {
  const { a, b, pa, pb } = pair;

  // A: a public channel with one video post, both announced.
  const channelRules = await call(pa, "schema.writeRules", ["channel"]);
  const postRules = await call(pa, "schema.writeRules", ["videoPost"]);
  const channelDoc = { write: channelRules, name: "Garden diary", description: "Weekly", share: { public: true }, members: [{ userId: `hex:${a.identity}`, role: "admin" }] };
  const channel = (await call(pa, "document.add", [`hex:${a.identity}`, "channel", channelDoc])) as string;
  const post = (await call(pa, "document.add", [`hex:${a.identity}`, "videoPost", { write: postRules, parent: `hex:${channel}`, share: { ref: "parent" }, title: "Pruning roses", description: "In *March*", videoFile: { hash: `hex:${"ab".repeat(32)}`, name: "roses.webm", type: "video/webm", duration: 120 } }])) as string;
  for (const h of [channel, post]) expect(await call(pa, "card.ensure", [`hex:${a.identity}`, `hex:${h}`])).toMatchObject({ outcome: "created" });

  // B finds the cards in Discover and opens the post's first, before it
  // holds the channel the post lives in: not on B, fetched (its channel
  // with it), shown.
  await pb.getByTestId("nav-discover").click();
  const card = pb.locator(`[data-ref="${post}"]`);
  await card.waitFor();
  await shot(pb, "two-nodes-discover-B");
  await card.getByRole("button").click();
  await pb.getByText("Fetching Pruning roses…").waitFor();
  await pb.locator(`[data-testid="video-post"] [data-hash="${post}"]`).waitFor();
  expect(await pb.getByTestId("video-post-title").textContent()).toBe("Pruning roses");
  await shot(pb, "two-nodes-post-fetched-B");
  await pb.getByTestId("aside-close").click();

  // Then the channel's card: here already; B subscribes.
  await pb.locator(`[data-ref="${channel}"]`).getByRole("button").click();
  await pb.locator(`[data-testid="channel-detail"] [data-hash="${channel}"]`).waitFor();
  await pb.locator('[data-testid="channel-subscribe"][data-subscribed="false"]').click();
  await pb.locator('[data-testid="channel-subscribe"][data-subscribed="true"]').waitFor();
  expect(await call(pb, "subscription.check", [`hex:${b.identity}`, `hex:${channel}`])).toMatchObject({ subscribed: true });
  await pb.getByTestId("aside-close").click();
  await card.getByRole("button").click();
  await pb.locator(`[data-testid="video-post"] [data-hash="${post}"]`).waitFor();

  // Plays it, closes it midway, and it resumes there.
  await pb.getByTestId("video-post-watch").click();
  await pb.locator('[data-testid="video-viewer-stage"][data-resume]').waitFor();
  await pb.getByTestId("video-viewer-video").evaluate((v: HTMLVideoElement) => void (v.currentTime = 61));
  await pb.keyboard.press("Escape");
  await pb.getByTestId("video-viewer").waitFor({ state: "detached" });
  await b.waitForRequests((r) => r.some((f) => f.op === "video.progress.set" && (f.args as unknown[])[1] === 61), "the place saved on close");
  await pb.getByTestId("video-post-watch").click();
  await pb.locator('[data-testid="video-viewer-stage"][data-resume="61"]').waitFor();
  expect(await pb.getByTestId("video-viewer-video").evaluate((v: HTMLVideoElement) => v.currentTime)).toBeCloseTo(61, 1);
  await pb.keyboard.press("Escape");
  await pb.getByTestId("video-viewer").waitFor({ state: "detached" });
  await pb.getByTestId("aside-close").click();

  // A makes the channel private in its editor: its card and the post's leave B.
  await pa.getByTestId("nav-channels").click();
  await pa.getByTestId(`channel-row-${channel}`).click();
  await pa.getByTestId("channel-edit").click();
  await pa.getByTestId("channel-share-private").check();
  await pa.getByTestId("channel-composer-save").click();
  await pa.getByTestId("channel-composer").waitFor({ state: "detached" });
  expect(await call(pa, "card.list", [{}])).toEqual([]);
  await pb.getByTestId("nav-channels").click();
  await pb.getByTestId("nav-discover").click();
  await pb.getByTestId("discover-empty").waitFor();
  await shot(pb, "two-nodes-discover-after-private-B");
});
