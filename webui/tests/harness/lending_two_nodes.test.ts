// Storage lending and backups kept by a contact, between two harnessed
// nodes on loopback: B lends A space with a quota; A sets up backups, sends
// one to B (upload progress), lists it as kept there and restores from it
// with the recovery words (download progress, then the restore's phases);
// B then stops lending after confirming, and A's backup there is gone.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startNodePair, type Frame, type HarnessNode, type NodePair } from "./harness";
import { setLook, setUpBackups, SHOTS } from "./screens";

const TALL = { width: 1200, height: 1800 };

let pair: NodePair;
let a: HarnessNode;
let b: HarnessNode;
let pa: Page;
let pb: Page;
let words: string[] = [];
let kept = "";

async function shot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: "disabled", fullPage: true });
}

// The page's screenshot in both themes and languages, back to light English.
async function shots(page: Page, name: string): Promise<void> {
  const looks = [["light", "en"], ["dark", "en"], ["light", "fi"], ["dark", "fi"], ["light", "en"]] as const;
  for (const [i, [theme, locale]] of looks.entries()) {
    await setLook(page, theme, locale);
    if (i < looks.length - 1) await shot(page, `${name}-${locale}-${theme}`);
  }
}

async function openSettings(page: Page): Promise<void> {
  // Out and back in: the sections ask the backend again.
  await page.getByTestId("nav-people").click();
  await page.getByTestId("nav-settings").click();
  await page.getByTestId("settings").waitFor();
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  pair = await startNodePair({ viewport: TALL });
  ({ a, b, pa, pb } = pair);
  await pair.meet();
});

afterAll(() => pair?.stop());

it("B lends A storage with a quota", async () => {
  await openSettings(pb);
  await pb.locator('[data-testid="settings-lending"][data-state="ready"]').waitFor();
  await pb.getByTestId("lending-none").waitFor();
  await pb.getByTestId("lending-add").click();
  await pb.getByTestId("lending-contact").selectOption(a.identity);
  // A size that is no size cannot be lent.
  await pb.getByTestId("lending-size").fill("0");
  expect(await pb.getByTestId("lending-save").isDisabled()).toBe(true);
  await pb.getByTestId("lending-size").fill("1.5");
  await pb.getByTestId("lending-save").click();
  await pb.locator(`[data-testid="lending-${a.identity}"][data-quota="1500000000"]`).waitFor();
  const set = b.requests.filter((f: Frame) => f.op === "lending.set").at(-1)!.args as unknown[];
  expect(set[2]).toBe(1_500_000_000);
  await shots(pb, "settings-lending");
});

it("A sends a backup to B, lists it there and restores from it with the words", async () => {
  await openSettings(pa);
  // Backups set up first: the words shown, all twelve, then checked.
  words = await setUpBackups(pa);
  expect(words).toHaveLength(12);

  await pa.getByTestId(`backup-to-${b.identity}`).click();
  await pa.locator('[data-testid="backup-progress-upload-files"][data-done="1"]').waitFor();
  const sent = a.requests.filter((f: Frame) => f.op === "backup.exportTo").at(-1)!.args as unknown[];
  expect(sent).toHaveLength(3);
  const row = pa.locator('[data-testid^="backup-at-"][data-state="available"]');
  await row.waitFor();
  kept = (await row.getAttribute("data-testid"))!.replace("backup-at-", "");
  expect(kept).toMatch(/^[0-9a-f]{64}$/);
  await shot(pa, "settings-backup-at-contact-en-light");

  // A second send while one runs is the backend's to refuse; here the
  // button waits for the first to end, so the row is there once.
  expect(await pa.locator('[data-testid^="backup-at-"]').count()).toBe(1);

  await pa.getByTestId(`backup-restore-${kept}`).click();
  await pa.locator('[data-testid="backup-enter"][data-purpose="restore"]').waitFor();
  await pa.getByTestId("backup-phrase").fill(words.join(" "));
  await pa.getByTestId("backup-phrase-submit").click();
  await pa.getByTestId("backup-restored").waitFor();
  await pa.locator('[data-testid="backup-progress-download-files"][data-done="1"]').waitFor();
  // The outcome speaks for the documents' phase once it is there: no bar
  // is left beside it.
  expect(await pa.locator('[data-testid="backup-progress-restore-documents"]').count()).toBe(0);
  const restored = a.requests.filter((f: Frame) => f.op === "backup.restoreFrom").at(-1)!.args as unknown[];
  expect(restored.slice(0, 3).map((v) => v instanceof Uint8Array)).toEqual([true, true, true]);
  // The words left the page only inside that request: not in the page's
  // storage, its log mirror or the field.
  expect(await pa.getByTestId("backup-phrase").count()).toBe(0);
  const stored = await pa.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
  const phrase = words.join(" ");
  expect(stored.includes(phrase)).toBe(false);
  expect(a.stderr().includes(phrase)).toBe(false);
  await shots(pa, "settings-backup-restored");
});

it("B stops lending after confirming; the backup at B is then gone for A", async () => {
  await openSettings(pb);
  const row = pb.locator(`[data-testid="lending-${a.identity}"]`);
  await row.waitFor();
  expect(Number(await row.getAttribute("data-used"))).toBeGreaterThan(0);
  await pb.getByTestId(`lending-stop-${a.identity}`).click();
  await pb.getByTestId(`lending-stop-cancel-${a.identity}`).click();
  expect(b.requests.some((f: Frame) => f.op === "lending.remove")).toBe(false);
  await pb.getByTestId(`lending-stop-${a.identity}`).click();
  await pb.getByTestId(`lending-stop-confirm-${a.identity}`).click();
  await pb.getByTestId("lending-none").waitFor();

  await openSettings(pa);
  await pa.locator('[data-testid="backup-remote"][data-state="ready"]').waitFor();
  await pa.getByTestId("backup-lenders-none").waitFor();
  await pa.locator(`[data-testid="backup-at-${kept}"]:not([data-state="available"])`).waitFor();
  expect(await pa.getByTestId(`backup-restore-${kept}`).isDisabled()).toBe(true);
});
