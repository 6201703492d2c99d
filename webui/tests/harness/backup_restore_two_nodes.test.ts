// Restoring a backup file shows what came back, as it is. Two harnessed
// nodes that know nothing of each other: A backs up its documents and a
// file; C, a fresh home without A's identity, restores that backup and is
// told that none of A's documents came back, why, and what to do; A then
// restores a copy of its backup cut inside the files section and sees the
// files' error beside its documents, not a success; D, whose disk does not
// keep the backup key, is told the restore failed there and what to do.
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, statSync, truncateSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type HarnessNode } from "./harness";
import { connected, looks, setUpBackups } from "./screens";

const TALL = { width: 1200, height: 1600 };
const FILE_SIZE = 300_000;

let a: HarnessNode | undefined;
let c: HarnessNode | undefined;
let d: HarnessNode | undefined;
let browser: Browser | undefined;
const contexts: BrowserContext[] = [];
let pa: Page;
let pc: Page;
let words: string[] = [];
const scratch = mkdtempSync(join(tmpdir(), "ostrel-backup-files-"));
const backupPath = join(scratch, "a.qbk");

async function openSettings(page: Page): Promise<void> {
  await page.getByTestId("nav-settings").click();
  await page.getByTestId("settings").waitFor();
  await page.locator('[data-testid="settings-backup"][data-ready]').waitFor();
}

// A file stored through the page, as its file input stores one.
async function storeFile(page: Page, size: number): Promise<string> {
  return page.evaluate(async (size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 7919 + (i >> 8)) & 0xff;
    const shim = (window as unknown as { __OSTREL__: { invoke(c: string, a: unknown, h: Record<string, string>): Promise<{ hash: string }> } }).__OSTREL__;
    return (await shim.invoke("files_ingest_bytes", bytes, { "x-file-name": "big.bin", "x-file-type": "application/octet-stream" })).hash;
  }, size);
}

async function restoreFromFile(node: HarnessNode, page: Page, path: string): Promise<void> {
  await node.pick(path);
  await page.getByTestId("backup-from-file").click();
  await page.locator('[data-testid="backup-enter"][data-purpose="restore"]').waitFor();
  await page.getByTestId("backup-phrase").fill(words.join(" "));
  await page.getByTestId("backup-phrase-submit").click();
}

beforeAll(async () => {
  [a, c] = await Promise.all([startHarnessNode(), startHarnessNode()]);
  browser = await launchChromium();
  const pages: Page[] = [];
  for (const node of [a, c]) {
    const { context, page } = await node.openPage(browser, "/", "main", { viewport: TALL });
    contexts.push(context);
    await connected(page);
    pages.push(page);
  }
  [pa, pc] = pages;
});

afterAll(() =>
  endAll(
    ...contexts.map((context) => () => context.close()),
    () => browser?.close(),
    [() => a?.stop(), () => c?.stop(), () => d?.stop()],
    () => rmSync(scratch, { recursive: true, force: true }),
  ),
);

it("A sets up backups and saves one with a file to disk", async () => {
  await openSettings(pa);
  words = await setUpBackups(pa);
  expect(words).toHaveLength(12);

  await storeFile(pa, FILE_SIZE);
  await a!.pick(backupPath);
  await pa.getByTestId("backup-to-file").click();
  await pa.getByTestId("toast-success").filter({ hasText: backupPath }).waitFor();
  expect(statSync(backupPath).size).toBeGreaterThan(FILE_SIZE);
});

it("C, which does not hold A's identity, is told that none of A's documents came back, why and what to do", async () => {
  await openSettings(pc);
  await restoreFromFile(c!, pc, backupPath);
  const outcome = pc.getByTestId("backup-restored");
  await outcome.waitFor();
  expect(await outcome.getAttribute("data-outcome")).toBe("partial");
  expect(await outcome.getAttribute("data-restored")).toBe("0");
  expect(Number(await outcome.getAttribute("data-total"))).toBeGreaterThan(0);
  expect(await pc.getByTestId("backup-restored-documents").textContent()).toMatch(/(^|: )0 of \d+ documents restored\.$/);
  expect(await pc.getByTestId("backup-restored-unknown-signer").textContent()).toContain("Join that identity on this device first");
  // The file needs no signature: it is there, and said so.
  await pc.locator('[data-testid="backup-restored-files"][data-state="done"]').waitFor();
  // The outcome speaks for the finished phases: no bar is left to show an
  // empty documents phase or a full files phase beside it.
  expect(await pc.locator('[data-testid^="backup-progress-restore-"]').count()).toBe(0);
  // The core said the signer is unknown: the refusals say so too (their
  // log lines come on a pipe of their own, so they are waited for).
  await c!.waitForStderr('"unknown signer"');
  expect(c!.stderr()).not.toContain("invalid signature");
  await looks(pc, "settings-backup-restored-unknown-identity");
});

it("A restoring a copy cut inside the files section sees its documents and the files' error, not a success", async () => {
  const cut = join(scratch, "a-cut.qbk.partial");
  copyFileSync(backupPath, cut);
  truncateSync(cut, statSync(cut).size - FILE_SIZE / 2);
  await restoreFromFile(a!, pa, cut);
  const outcome = pa.getByTestId("backup-restored");
  await pa.locator('[data-testid="backup-restored-files"][data-state="error"]').waitFor();
  expect(await outcome.getAttribute("data-outcome")).toBe("partial");
  expect(await outcome.getAttribute("data-restored")).toBe(await outcome.getAttribute("data-total"));
  // The reader's own words: a cut inside a chunk fails its check, one at a
  // chunk's edge reads as cut short.
  expect(await pa.getByTestId("backup-restored-files").textContent()).toMatch(
    /^The files could not be restored: (backup is truncated|authentication failed \(wrong key or corrupted backup\))$/,
  );
  await looks(pa, "settings-backup-restored-files-cut");
});

it("D, whose disk does not keep the backup key, is told the restore failed there, why and what to do", async () => {
  d = await startHarnessNode();
  const { context, page } = await d.openPage(browser!, "/", "main", { viewport: TALL });
  contexts.push(context);
  await connected(page);
  // A folder stands where the key's file is first written: the write fails
  // as it does on a full disk.
  mkdirSync(join(d.stateDir, "backup-key.sealed.partial"));
  await openSettings(page);
  await restoreFromFile(d, page, backupPath);
  const outcome = page.getByTestId("backup-restored");
  await outcome.waitFor();
  expect(await outcome.getAttribute("data-outcome")).toBe("failed");
  expect(await page.getByTestId("backup-restored-key-failure").textContent()).toMatch(
    /^The backup key could not be saved on this device \(write .*backup-key\.sealed\.partial: .+\), so backups are not set up here\. Once that is solved, set up backups again with the same recovery words\.$/,
  );
  await page.locator('[data-testid="settings-backup"][data-ready="false"]').waitFor();
  await page.locator('[data-testid="backup-restored-files"][data-state="done"]').waitFor();
  await looks(page, "settings-backup-restored-key-not-kept");
});
