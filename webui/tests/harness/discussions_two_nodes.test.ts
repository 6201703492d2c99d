// Two people on two nodes on loopback, each with its own core, state and
// page: A starts a discussion and adds B through its members panel; B
// comments, A sees it and replies in its thread, and B sees the reply
// under the comment, not among the top-level comments.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startNodePair, type Frame, type HarnessNode, type NodePair } from "./harness";
import { SHOTS, hexOf } from "./screens";

const WIDE = { width: 1200, height: 800 };
const WAIT = { timeout: 120_000 };

let pair: NodePair;
let a: HarnessNode;
let b: HarnessNode;
let pa: Page;
let pb: Page;

const lastComment = (n: HarnessNode) => (n.requests.filter((f: Frame) => f.op === "document.add" && (f.args as unknown[])[1] === "comment").at(-1)!.args as unknown[])[2] as Record<string, unknown>;

// A node pulls what the other wrote: nothing yet turns one node's
// "peer.notify" into its peers' pulls, so the reader is asked to pull once
// the writer's change is stored.
function pull(n: HarnessNode): void {
  n.emit("sync.trigger_pull", new Uint8Array(Buffer.from(n.identity, "hex")));
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  pair = await startNodePair({ viewport: WIDE });
  ({ a, b, pa, pb } = pair);
  await pair.meet();
});

afterAll(() => pair?.stop());

it("B's comment reaches A, and A's reply reaches B in the comment's thread", async () => {
  // A starts the discussion and adds B as a member.
  await pa.getByTestId("nav-discussion").click();
  await pa.getByTestId("discussion-new").click();
  await pa.getByTestId("field-name").fill("Weekend plans");
  await pa.getByTestId("discussion-composer-save").click();
  await pa.getByTestId("discussion-thread").waitFor();
  const discussion = (await pa.getByTestId("discussion-thread").getAttribute("data-hash"))!;
  await pa.getByTestId("discussion-members").click();
  await pa.getByTestId("members-direct-add").click();
  await pa.getByTestId(`contact-${b.identity}`).click();
  await pa.getByTestId("direct-add-confirm").click();
  await pa.getByTestId(`member-${b.identity}`).waitFor();
  await pa.keyboard.press("Escape");
  await pa.getByTestId("members-panel").waitFor({ state: "detached" });

  // B, a member but not the discussion's author, comments.
  pull(b);
  await pb.getByTestId("nav-discussion").click();
  await pb.getByTestId(`discussion-row-${discussion}`).click(WAIT);
  await pb.getByTestId("discussion-thread").waitFor();
  await pb.getByTestId("composer-input").fill("Hello from B");
  await pb.getByTestId("composer-send").click();
  const atB = pb.locator('[data-testid^="comment-text-"]', { hasText: "Hello from B" });
  await atB.waitFor();
  const comment = (await atB.getAttribute("data-testid"))!.replace("comment-text-", "");
  const made = lastComment(b);
  expect(hexOf(made.parent)).toBe(discussion);
  expect(made.share).toEqual({ ref: "parent" });
  expect(made.replyTo).toBeUndefined();

  // A sees it and replies in its thread.
  pull(a);
  await pa.getByTestId(`comment-text-${comment}`).waitFor(WAIT);
  await pa.getByTestId(`comment-reply-${comment}`).click();
  await pa.getByTestId("composer-input").fill("A answers");
  await pa.getByTestId("composer-send").click();
  await pa.locator(`[data-testid="comment-replies-${comment}"] [data-testid^="comment-text-"]`, { hasText: "A answers" }).waitFor();
  const reply = lastComment(a);
  expect(hexOf(reply.parent)).toBe(discussion);
  expect(reply.share).toEqual({ ref: "parent" });
  expect(hexOf(reply.replyTo)).toBe(comment);

  // B sees the reply under the comment; the top level still holds the
  // comment alone.
  pull(b);
  await pb.getByTestId(`comment-thread-${comment}`).click();
  await pb.locator(`[data-testid="comment-replies-${comment}"] [data-testid^="comment-text-"]`, { hasText: "A answers" }).waitFor(WAIT);
  for (const p of [pa, pb]) {
    const top = p.locator('[data-testid="discussion-comments"] > .comment-block > article.comment');
    expect(await top.count()).toBe(1);
    expect(await top.getAttribute("data-testid")).toBe(`comment-${comment}`);
  }
  await pb.screenshot({ path: join(SHOTS, "two-nodes-discussion-reply-at-b.png") });
});
