// How a long discussion reads in Chromium against a real backend: with
// 2,000 comments, the time to show each earlier page (the first five beside
// the last five), and the time a new comment takes to appear with all 2,000
// shown beside the same with 3. Times run from the click (or the write) to
// the frame that shows the outcome. Printed with their ratios and aims
// (the last pages at most 1.5 times the first; a new comment at most 1.5
// times the time with 3); nothing is asserted.
import { afterAll, beforeAll, describe, it } from "vitest";
import type { Page } from "playwright-core";
import { startNodePage, type HarnessNode, type NodePage } from "../harness";
import { addComments, make } from "../screens";

const LONG = 2000;
const SHORT = 3;
const SAMPLES = 5;
const AIM = 1.5;

let run: NodePage;
let node: HarnessNode;
let page: Page;
let me = "";

beforeAll(async () => {
  run = await startNodePage({ viewport: { width: 1200, height: 800 } });
  ({ node, page } = run);
  me = node.identity;
});

afterAll(async () => {
  await run?.stop();
});

// In the page: runs `act`, then waits frame by frame until `done` holds and
// one more frame is drawn; the milliseconds from the act to that frame.
async function timed(act: string, done: string, arg: string): Promise<number> {
  return page.evaluate(
    async ([act, done, arg]) => {
      const run = new Function("arg", `return (async () => { ${act} })()`) as (a: string) => Promise<void>;
      const check = new Function("arg", `return ${done};`) as (a: string) => boolean;
      const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
      const start = performance.now();
      await run(arg);
      while (!check(arg)) {
        if (performance.now() - start > 120_000) throw new Error(`not done within 120 s: ${done}`);
        await frame();
      }
      await frame();
      return performance.now() - start;
    },
    [act, done, arg] as const,
  );
}

const shownCount = "document.querySelectorAll('[data-testid=\"discussion-comments\"] > .comment-block > .comment').length";

// One earlier page: from the click to its comments shown and the button
// ready again (or gone, after the last).
function earlierPage(): Promise<number> {
  return page.evaluate(shownCount).then((before) =>
    timed(
      "document.querySelector('[data-testid=\"comments-earlier\"]').click();",
      `${shownCount} > ${before} && !document.querySelector('[data-testid="comments-earlier"][disabled]')`,
      "",
    ),
  );
}

// A comment written to the open discussion, until it shows.
function newComment(discussion: string, text: string): Promise<number> {
  return timed(
    `const bytes = (hex) => Uint8Array.from(hex.match(/../g).map((h) => parseInt(h, 16)));
     const [e] = await window.rpc.requestAsync("document.add", [bytes(${JSON.stringify(me)}), "comment", { comment: arg, parent: bytes(${JSON.stringify(discussion)}) }]);
     if (e !== undefined) throw new Error(JSON.stringify(e));`,
    "[...document.querySelectorAll('[data-testid^=\"comment-text-\"]')].some((el) => el.textContent.trim() === arg)",
    text,
  );
}

async function open(discussion: string, shown: number): Promise<void> {
  await page.getByTestId("nav-discussion").click();
  await page.getByTestId(`discussion-row-${discussion}`).click();
  await page.waitForFunction(([css, n]) => document.querySelectorAll(css).length >= n, ['[data-testid="discussion-comments"] > .comment-block > .comment', shown] as const);
}

// Where the run is, on standard error (seeding and reading take minutes).
const progress = (what: string) => process.stderr.write(`[bench] ${what}\n`);

const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x: number) => `${x.toFixed(0)} ms`;
const verdict = (ratio: number) => `${ratio.toFixed(2)}× (aim ≤ ${AIM}×: ${ratio <= AIM ? "met" : "missed"})`;

describe("a discussion of 2,000 comments", () => {
  it("earlier pages and a new comment, beside a discussion of 3", async () => {
    progress(`writing ${LONG} comments`);
    const long = await make(page, me, "discussion", { name: "Long" });
    await addComments(page, me, long, Array.from({ length: LONG }, (_, i) => ({ comment: `comment ${i}` })));
    const short = await make(page, me, "discussion", { name: "Short" });
    await addComments(page, me, short, Array.from({ length: SHORT }, (_, i) => ({ comment: `few ${i}` })));

    await open(long, 30);
    const pages: number[] = [];
    while (await page.getByTestId("comments-earlier").count()) {
      pages.push(await earlierPage());
      if (pages.length % 10 === 0) progress(`${pages.length} earlier pages read`);
    }
    progress("new comments");
    const shown = (await page.evaluate(shownCount)) as number;
    const first = mean(pages.slice(0, 5));
    const last = mean(pages.slice(-5));

    const withLong: number[] = [];
    for (let i = 0; i < SAMPLES; i++) withLong.push(await newComment(long, `new in long ${i}`));
    await open(short, SHORT);
    const withShort: number[] = [];
    for (let i = 0; i < SAMPLES; i++) withShort.push(await newComment(short, `new in short ${i}`));

    const lines = [
      `discussion of ${LONG} comments, ${pages.length} earlier pages read, ${shown} comments shown`,
      `  earlier page: first five ${ms(first)}, last five ${ms(last)}: ${verdict(last / first)}`,
      `  new comment (median of ${SAMPLES}): with ${shown} shown ${ms(median(withLong))}, with ${SHORT} shown ${ms(median(withShort))}: ${verdict(median(withLong) / median(withShort))}`,
      `  every earlier page: ${pages.map((p) => p.toFixed(0)).join(" ")}`,
    ];
    console.log(lines.join("\n"));
  });
});
