// The content security policy the app origin sends: what a page can be
// made to run or fetch when peer-written text slips markup into it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium, newContext, startAssetServer, startCountingServer, type AssetServer, type CountingServer } from "./harness";

let server: AssetServer;
let elsewhere: CountingServer;
let browser: Browser;

beforeAll(async () => {
  server = await startAssetServer();
  elsewhere = await startCountingServer();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await elsewhere?.stop();
  await server?.stop();
});

async function withPage<T>(path: string | null, body: (page: Page) => Promise<T>): Promise<T> {
  const context = await newContext(browser);
  try {
    const page = await context.newPage();
    if (path !== null) {
      await page.goto(server.origin + path, { waitUntil: "load" });
      await page.locator('[data-testid="app-shell"]').waitFor({ timeout: 120_000 });
    }
    return await body(page);
  } finally {
    await context.close();
  }
}

// Injects markup and waits (up to 120 s) for its outcome: the policy's
// violation report or the element's own load / error.
function inject(page: Page, kind: "script" | "img", src: string) {
  return page.evaluate(
    ({ kind, src }) =>
      new Promise<{ violated: string | null; blocked: string | null; ran: boolean; loaded: boolean }>((resolve) => {
        const result = { violated: null as string | null, blocked: null as string | null, ran: false, loaded: false };
        const finish = () => {
          result.ran = (window as { __injected?: boolean }).__injected === true;
          resolve(result);
        };
        // The report and the image's error event are separate tasks in no
        // fixed order: a blocked image is done when both have come.
        let errored = false;
        document.addEventListener("securitypolicyviolation", (e) => {
          result.violated = e.effectiveDirective;
          result.blocked = e.blockedURI;
          if (kind === "script" || errored) finish();
        });
        if (kind === "script") {
          const s = document.createElement("script");
          s.textContent = "window.__injected = true;";
          document.body.appendChild(s);
          // An inline script that is allowed runs during appendChild.
          if ((window as { __injected?: boolean }).__injected) finish();
        } else {
          const img = document.createElement("img");
          img.onload = () => {
            result.loaded = true;
            finish();
          };
          img.onerror = () => {
            errored = true;
            if (result.violated) finish();
          };
          img.src = src;
          document.body.appendChild(img);
        }
        setTimeout(finish, 120_000);
      }),
    { kind, src },
  );
}

describe("content security policy", () => {
  it("blocks an injected inline script, while the app's own scripts and the gate run", async () => {
    const outcome = await withPage("/", (page) => inject(page, "script", ""));
    expect(outcome).toMatchObject({ ran: false, violated: "script-src-elem", blocked: "inline" });
    // Without the policy the same injection runs: the check above can fail.
    const control = await withPage(null, async (page) => {
      await page.setContent("<html><body></body></html>");
      return inject(page, "script", "");
    });
    expect(control.ran).toBe(true);
  });

  it("blocks an image from another origin before it is fetched", async () => {
    const before = elsewhere.requests.length;
    const outcome = await withPage("/", (page) => inject(page, "img", `${elsewhere.origin}/peer.png`));
    expect(outcome).toMatchObject({ loaded: false, violated: "img-src" });
    expect(outcome.blocked).toContain(elsewhere.origin);
    expect(elsewhere.requests.length).toBe(before);
    // The app's own image is allowed.
    const own = await withPage("/", (page) => inject(page, "img", "/ostrel-icon.png"));
    expect(own).toMatchObject({ loaded: true, violated: null });
    // And without the policy the foreign image loads, so the server above
    // would have seen a request.
    const control = await withPage(null, async (page) => {
      await page.goto(`${elsewhere.origin}/page`);
      return inject(page, "img", `${elsewhere.origin}/peer.png`);
    });
    expect(control.loaded).toBe(true);
  });

  it("is sent with every file", async () => {
    for (const path of ["/", "/dashboard/", "/ostrel-icon.png", "/app-map.json"]) {
      const res = await fetch(server.origin + path);
      expect(res.status).toBe(200);
      const policy = res.headers.get("content-security-policy") ?? "";
      expect(policy).toMatch(/^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; style-src 'self' 'unsafe-inline'; img-src 'self' ostrel: data: blob:; media-src ostrel: blob:; object-src 'none'; frame-src 'none'; base-uri 'none'$/);
    }
  });
});
