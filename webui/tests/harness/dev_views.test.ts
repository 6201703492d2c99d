// Developer mode's schema and document views against a real backend: a
// type's fields, actions and write rules; the stored documents listed, by
// type too; one inspected, its signatures checked; a typed hash that is no
// hash refused; screenshots in both themes and languages.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type Frame, type HarnessNode } from "./harness";
import { setLook, SHOTS } from "./screens";


let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;
const byId = (id: string) => page.getByTestId(id);
const last = (op: string) => node.requests.filter((f: Frame) => f.op === op).at(-1)?.args as unknown[] | undefined;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: { width: 1200, height: 2400 } }));
  await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
  await byId("nav-settings").click();
  await byId("settings-dev-mode").check();
  await byId("settings-section-developer").waitFor();
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

it("shows a type's fields with their sub-fields, its actions and write rules", async () => {
  await byId("dev-schemas").waitFor();
  expect(Number(await byId("dev-schemas").getAttribute("data-types"))).toBeGreaterThan(5);
  await byId("dev-schema-type").selectOption("discussion");
  await page.locator('[data-testid="dev-schema"][data-type="discussion"]').waitFor();
  for (const path of ["name", "members", "settings.allowImages"]) {
    await byId("dev-schema-fields").locator(`tr[data-path="${path}"]`).waitFor();
  }
  expect(await byId("dev-schema-actions").textContent()).toContain("$delete");
  expect(last("schema.writeRules")).toEqual(["discussion"]);
  expect((await byId("dev-schema-rules").textContent())!.length).toBeGreaterThan(2);
});

it("lists the stored documents, by type too, and inspects one: stored form, history and valid signatures", async () => {
  const first = page.locator('[data-testid="dev-documents-list"] [data-testid^="dev-doc-"]').first();
  await first.waitFor();
  expect(last("debug.ds.list")).toEqual([null, { limit: 25, skip: 0 }]);
  const hash = (await first.getAttribute("data-testid"))!.replace("dev-doc-", "");
  const type = (await first.locator(".badge").textContent())!;
  await byId("dev-documents-type").selectOption(type);
  await node.waitForRequests(() => last("debug.ds.list")?.[0] === type, "debug.ds.list by type");
  await byId(`dev-doc-${hash}`).click();
  await page.locator(`[data-testid="dev-inspect"][data-hash="${hash}"]`).waitFor();
  expect(await byId("dev-inspect-type").textContent()).toBe(type);
  expect(await byId("dev-inspect-raw").textContent()).toContain(`"_type": "${type}"`);
  await byId("dev-verify").click();
  await page.locator('[data-testid="dev-verified"][data-valid="true"]').waitFor();
  await byId("dev-inspect-close").click();
  await byId("dev-inspect").waitFor({ state: "detached" });

  // A typed hash: refused when it is none, inspected when it is one.
  await byId("dev-hash").fill("not-a-hash");
  await byId("dev-hash-open").click();
  await byId("dev-hash-error").waitFor();
  await byId("dev-hash").fill(hash.toUpperCase());
  await byId("dev-hash-open").click();
  await page.locator(`[data-testid="dev-inspect"][data-hash="${hash}"]`).waitFor();
});

it("screenshots of the developer views in both themes and languages", async () => {
  for (const [theme, locale] of [["light", "en"], ["dark", "en"], ["light", "fi"], ["dark", "fi"]] as const) {
    await setLook(page, theme, locale);
    await byId("settings-section-developer").scrollIntoViewIfNeeded();
    await page.evaluate(() => document.fonts.ready.then(() => undefined));
    await byId("settings-section-developer").screenshot({ path: join(SHOTS, `settings-developer-${locale}-${theme}.png`), animations: "disabled" });
  }
});
