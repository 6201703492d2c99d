// Two harnessed nodes at once on loopback, each with its own core, state
// and page: what screen tests of two people need.
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type HarnessNode } from "./harness";

let nodes: HarnessNode[] = [];
let browser: Browser;

beforeAll(async () => {
  const started = await Promise.allSettled([startHarnessNode(), startHarnessNode()]);
  nodes = started.flatMap((s) => (s.status === "fulfilled" ? [s.value] : []));
  const failed = started.find((s) => s.status === "rejected");
  if (failed) throw (failed as PromiseRejectedResult).reason;
  browser = await launchChromium();
});

afterAll(() => endAll(() => browser?.close(), nodes.map((n) => () => n.stop())));

it("each page connects to its own node and sees that node's identity only", async () => {
  expect(nodes[0].identity).not.toBe(nodes[1].identity);
  const pages = await Promise.all(nodes.map((n) => n.openPage(browser)));
  try {
    for (const [i, { page }] of pages.entries()) {
      await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
      await page.waitForFunction(
        (uid) => {
          const s = (window as unknown as { ostrelStore: { state: { identities: { uid: unknown }[] } } }).ostrelStore.state;
          return s.identities.length === 1 && String(s.identities[0].uid) === uid;
        },
        nodes[i].identity,
        { timeout: 120_000 },
      );
      expect(nodes[i].requests.filter((f) => f.op === "signals")).toHaveLength(1);
    }
  } finally {
    await Promise.all(pages.map((p) => p.context.close()));
  }
});
