// The web-view gate in both entry documents, as the program serves them.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium, newContext, startAssetServer, type AssetServer } from "./harness";

const ANDROID = (chrome: string) =>
  `Mozilla/5.0 (Linux; Android 13; Pixel 6) AppleWebKit/537.36 (KHTML, like Gecko) ${chrome} Mobile Safari/537.36`;

const notice = (version: string, name: string) =>
  `This device\u2019s WebView is Chrome ${version}, but ${name} is tested on 113 or newer. ` +
  `Update \u201cAndroid System WebView\u201d (or Chrome) in the Play Store, then reopen the app.`;

const userAgents: { name: string; ua: string; blockedAt: string | null }[] = [
  { name: "Chrome 112", ua: ANDROID("Chrome/112.0.5615.136"), blockedAt: "112" },
  { name: "Chrome 113", ua: ANDROID("Chrome/113.0.5672.77"), blockedAt: null },
  { name: "Chrome 9", ua: ANDROID("Chrome/9.0.597.0"), blockedAt: "9" },
  { name: "Chrome 1000", ua: ANDROID("Chrome/1000.0.0.0"), blockedAt: null },
  { name: "Chromium 99", ua: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chromium/99.0.4844.51 Safari/537.36", blockedAt: "99" },
  { name: "macOS web view", ua: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)", blockedAt: null },
  { name: "WebKitGTK", ua: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", blockedAt: null },
  { name: "CriOS without a slash version", ua: "Mozilla/5.0 (iPhone) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS Mobile/15E148", blockedAt: null },
];

const documents = [
  { path: "/", name: "Ostrel", rendered: '[data-testid="app-shell"]' },
  { path: "/dashboard/", name: "this app", rendered: '[data-testid="dash-nav-people"]' },
];

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

describe.each(documents)("gate of $path", (doc) => {
  it.each(userAgents)("$name", async ({ ua, blockedAt }) => {
    const context = await newContext(browser, { userAgent: ua });
    try {
      const page = await context.newPage();
      const errors: string[] = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await page.goto(server.origin + doc.path, { waitUntil: "load" });
      if (blockedAt) {
        // The gate ran while the document was parsed, before "load".
        expect(await page.locator("#root h1").textContent()).toBe("WebView too old");
        expect(await page.locator("#root p").textContent()).toBe(notice(blockedAt, doc.name));
        expect(await page.evaluate(() => (window as { __WEBVIEW_UNSUPPORTED__?: boolean }).__WEBVIEW_UNSUPPORTED__)).toBe(true);
        // The notice covers the page, light on dark, and the UI rendered nothing.
        const style = await page.locator("#root > div").evaluate((el) => {
          const s = getComputedStyle(el);
          return { position: s.position, color: s.color, background: s.backgroundColor };
        });
        expect(style).toEqual({ position: "fixed", color: "rgb(238, 238, 238)", background: "rgb(17, 17, 17)" });
        expect(await page.locator(doc.rendered).count()).toBe(0);
      } else {
        await page.locator(doc.rendered).waitFor({ timeout: 120_000 });
        expect(await page.getByText("WebView too old").count()).toBe(0);
        expect(await page.evaluate(() => (window as { __WEBVIEW_UNSUPPORTED__?: boolean }).__WEBVIEW_UNSUPPORTED__)).toBeUndefined();
      }
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  });
});
