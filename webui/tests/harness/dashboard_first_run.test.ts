// A new machine in Chromium against a real backend and quon-core, as the
// desktop program starts there: the Quon dashboard's link is the core's
// first admin, Ostrel waits in quarantine with no identity. In the
// dashboard the person approves Ostrel and makes an identity, which goes to
// Ostrel; Ostrel's window then acts as it, and reaches none of the core's
// admin operations.
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, WAIT_MS, type HarnessNode } from "./harness";
import { call, connected, shot } from "./screens";

const WIDE = { viewport: { width: 1200, height: 820 } };
const WAIT = { timeout: WAIT_MS };

let node: HarnessNode;
let browser: Browser;
const contexts: BrowserContext[] = [];

async function open(path: string, label: string): Promise<Page> {
  const { context, page } = await node.openPage(browser, path, label, WIDE);
  contexts.push(context);
  return page;
}

beforeAll(async () => {
  node = await startHarnessNode({ dashboard: true });
  browser = await launchChromium();
});

afterAll(() => endAll(...contexts.map((c) => () => c.close()), () => browser?.close(), () => node?.stop()));

it("approves Ostrel, makes an identity and hands it to Ostrel, whose window then acts as it", async () => {
  expect(node.identity).toBe("");
  const main = await open("/", "main");
  await main.locator('[data-testid="connection-banner"][data-login="pending"]').waitFor(WAIT);

  const dash = await open("/dashboard/", "dashboard");
  await dash.locator('[data-testid="dashboard"][data-link="approved"]').waitFor(WAIT);
  const asking = dash.getByTestId("pending-app-Ostrel");
  await asking.waitFor(WAIT);
  await dash.getByTestId("first-run").waitFor();
  await shot(dash, "dashboard-first-run-real-core");
  await asking.getByTestId("pending-approve").click();
  // The decision shows as it is made, not once the core's lists are read
  // again: the notice is gone when the click is.
  expect(await asking.count()).toBe(0);
  await shot(dash, "dashboard-right-after-approve");

  // The person types their name at once; whatever the core's answers bring
  // meanwhile, the field stays where it was, with the focus and the text.
  const field = dash.getByTestId("first-run-name");
  await field.click();
  const typedAt = Math.round((await field.boundingBox())!.y);
  // From then on the page notes, every frame, where the field is drawn.
  await dash.evaluate(() => {
    const w = window as unknown as { fieldAt: number[]; watching: boolean };
    w.fieldAt = [];
    w.watching = true;
    const note = () => {
      const el = document.querySelector('[data-testid="first-run-name"]');
      w.fieldAt.push(el ? Math.round(el.getBoundingClientRect().top) : -1);
      if (w.watching) requestAnimationFrame(note);
    };
    requestAnimationFrame(note);
  });
  await dash.keyboard.type("Aino");
  // Approved: Ostrel is offered the identity as it is made.
  await expect.poll(() => dash.getByTestId("first-run-apps").textContent(), WAIT).toContain("Ostrel");
  const seen = await dash.evaluate(() => {
    const w = window as unknown as { fieldAt: number[]; watching: boolean };
    w.watching = false;
    return w.fieldAt;
  });
  expect([...new Set(seen)]).toEqual([typedAt]);
  expect(await field.inputValue()).toBe("Aino");
  expect(await dash.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.testid)).toBe("first-run-name");
  await dash.getByTestId("first-run-create").click();
  await dash.getByTestId("identity-Aino").waitFor(WAIT);

  await dash.getByTestId("dash-nav-apps").click();
  await dash.getByTestId("app-Ostrel").getByTestId("app-identity-Aino").waitFor(WAIT);
  const apps = (await call(dash, "quon", ["app.list", []])) as { name: string; admin: boolean; identities: unknown[] }[];
  expect(apps.map((a) => [a.name, a.admin, a.identities.length]).sort()).toEqual([
    ["Ostrel", false, 1],
    ["Quon Dashboard", true, 0],
  ]);

  // Ostrel's window acts as Aino.
  await connected(main);
  await expect.poll(() => main.getByTestId("identity-current").textContent(), WAIT).toBe("Aino");
  await main.getByTestId("getting-started-profile").waitFor(WAIT);

  // The main window's channel has no "quon".
  await expect(call(main, "quon", ["identity.list", []])).rejects.toThrow("No method found: quon");
});
