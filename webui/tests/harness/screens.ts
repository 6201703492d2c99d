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

// Presses `key` at the page in the same turn as `selector` comes to match,
// before the page has painted what matched (as a quick hand or a loaded
// machine does): what shows must take the key. Set up before the action
// that shows it. Where it matches already, the key waits for it to go and
// come back: any change of the page would otherwise press it at once, at
// what is still showing.
export async function pressAsShown(page: Page, selector: string, key: string): Promise<void> {
  await page.evaluate(
    ([sel, k]) => {
      let gone = !document.querySelector(sel);
      const watch = new MutationObserver(() => {
        if (!document.querySelector(sel)) {
          gone = true;
          return;
        }
        if (!gone) return;
        watch.disconnect();
        (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
      });
      watch.observe(document.body, { childList: true, subtree: true, attributes: true });
    },
    [selector, key] as const,
  );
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

// A document of `me`'s with its type's write rules, `me` its admin when
// the type has members; its hash.
export async function make(page: Page, me: string, type: string, content: Record<string, unknown>, members = true): Promise<string> {
  const write = await call(page, "schema.writeRules", [type]);
  const base: Record<string, unknown> = { write };
  if (members) base.members = [{ userId: `hex:${me}`, role: "admin" }];
  return (await call(page, "document.add", [`hex:${me}`, type, { ...base, ...content }])) as string;
}

// Comments added to a discussion many at once, each {comment, replyTo?}.
export async function addComments(page: Page, me: string, discussion: string, comments: { comment: string; replyTo?: string }[]): Promise<void> {
  const made = await page.evaluate(
    async ([uid, parent, comments]) => {
      const bytes = (hex: string) => Uint8Array.from(hex.match(/../g)!.map((h) => parseInt(h, 16)));
      const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
      let ok = 0;
      for (let start = 0; start < comments.length; start += 500) {
        const batch = comments.slice(start, start + 500).map((c) => rpc.requestAsync("document.add", [bytes(uid), "comment", { comment: c.comment, parent: bytes(parent), ...(c.replyTo ? { replyTo: bytes(c.replyTo) } : {}) }]));
        for (const [e] of await Promise.all(batch)) if (e === undefined) ok++;
      }
      return ok;
    },
    [me, discussion, comments] as const,
  );
  if (made !== comments.length) throw new Error(`${comments.length - made} of ${comments.length} comments were refused`);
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
  // Read once all twelve show: they come with the backend's answer.
  await page.getByTestId("backup-words").locator("li").nth(11).waitFor();
  const words = await page.getByTestId("backup-words").locator("li").allTextContents();
  await page.getByTestId("backup-words-done").click();
  const inputs = page.getByTestId("backup-check").locator("input[data-position]");
  await inputs.first().waitFor();
  const positions = await inputs.evaluateAll((els) => els.map((e) => Number((e as HTMLElement).dataset.position)));
  for (const [i, p] of positions.entries()) await inputs.nth(i).fill(words[p]);
  await page.getByTestId("backup-check-submit").click();
  await page.locator('[data-testid="settings-backup"][data-ready="true"]').waitFor();
  return words;
}
