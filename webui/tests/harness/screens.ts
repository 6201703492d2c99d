// What the screen tests share: test ids, screenshots of a state in both
// themes and languages, and requests through the page's own bridge.
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";

export const SHOTS = process.env.OSTREL_SCREENSHOT_DIR ?? join(tmpdir(), "ostrel-screenshots");
mkdirSync(SHOTS, { recursive: true });

export const hexOf = (v: unknown) => Buffer.from(v as Uint8Array).toString("hex");

export async function shot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: "disabled" });
}

type Ui = { ostrelUi: { setTheme(t: string): void; setLocale(l: string): void } };

// The page in that theme and language, once it shows both.
export async function setLook(page: Page, theme: string, locale: string): Promise<void> {
  await page.evaluate(([th, lo]) => {
    const ui = (window as unknown as Ui).ostrelUi;
    ui.setTheme(th);
    ui.setLocale(lo);
  }, [theme, locale] as const);
  await page.locator(`[data-testid="app-shell"][data-locale="${locale}"]`).waitFor();
  await page.locator(`html[data-theme="${theme}"]`).waitFor();
}

// The state in both themes and both languages, back to light English.
export async function looks(page: Page, name: string): Promise<void> {
  for (const theme of ["light", "dark"] as const) {
    for (const locale of ["en", "fi"] as const) {
      await setLook(page, theme, locale);
      await shot(page, `${name}-${theme}-${locale}`);
    }
  }
  await setLook(page, "light", "en");
}

// A freshly opened page once it reaches its backend and shows an identity.
export async function connected(page: Page): Promise<void> {
  await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
  await page.getByTestId("identity-current").waitFor();
}

// A request of the page's own bridge ("hex:…" texts become bytes); byte
// replies come back as hex.
export async function call(page: Page, op: string, args: unknown[]): Promise<unknown> {
  return page.evaluate(
    async ([op, args]) => {
      const fix = (v: unknown): unknown =>
        typeof v === "string" && v.startsWith("hex:") ? Uint8Array.from(v.slice(4).match(/../g)!.map((h) => parseInt(h, 16))) : Array.isArray(v) ? v.map(fix) : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fix(x)])) : v;
      const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
      const [e, d] = await rpc.requestAsync(op, fix(args) as unknown[]);
      if (e !== undefined) throw new Error(JSON.stringify(e) ?? String(e));
      const hex = (d as { hex?: string } | undefined)?.hex;
      return hex ?? (d instanceof Uint8Array ? Array.from(d).map((b) => b.toString(16).padStart(2, "0")).join("") : d);
    },
    [op, args] as const,
  );
}

// Files as a drop on the window hands them to the screens (the harness has
// no window-side file store): their records.
export async function dropFiles(page: Page, files: { hash: string; name: string; type: string; size: number }[]): Promise<void> {
  await page.evaluate((f) => window.dispatchEvent(new CustomEvent("ostrel-files", { detail: f })), files);
}

// The open dialog or side panel state, set as the screens set it.
export async function setState(page: Page, patch: Record<string, unknown>): Promise<void> {
  await page.evaluate((p) => {
    (window as unknown as { ostrelStore: { update(f: (s: Record<string, unknown>) => void): void } }).ostrelStore.update((s) => Object.assign(s, p));
  }, patch);
}

// Backups set up on the settings page as a person does it: the words shown,
// then checked; the twelve words.
export async function setUpBackups(page: Page): Promise<string[]> {
  await page.getByTestId("backup-setup").click();
  const words = await page.getByTestId("backup-words").locator("li").allTextContents();
  await page.getByTestId("backup-words-done").click();
  const inputs = page.getByTestId("backup-check").locator("input[data-position]");
  const positions = await inputs.evaluateAll((els) => els.map((e) => Number((e as HTMLElement).dataset.position)));
  for (const [i, p] of positions.entries()) await inputs.nth(i).fill(words[p]);
  await page.getByTestId("backup-check-submit").click();
  await page.locator('[data-testid="settings-backup"][data-ready="true"]').waitFor();
  return words;
}
