// Forums in Chromium against two real backends on loopback, contacts of
// each other: a forum made and announced at A and followed from its card at
// B, a post, B's comment and score reaching A (in total and by contacts),
// a withdrawal vanishing at both and coming back with the switch; the
// length limits on non-ASCII text at their boundary; 500 posts paged each
// once; a cross-post linked both ways; screenshots of the five states.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, WAIT_MS, type Frame, type HarnessNode } from "./harness";
import { SHOTS, hexOf } from "./screens";

const WIDE = { width: 1200, height: 800 };

interface Side {
  node: HarnessNode;
  context: BrowserContext;
  page: Page;
}

let browser: Browser;
let a: Side;
let b: Side;
let birds = "";

const ops = (s: Side, op: string) => s.node.requests.filter((f: Frame) => f.op === op);

async function shot(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: "disabled" });
}

// The state in both themes and both languages, back to light English.
async function looks(page: Page, name: string): Promise<void> {
  const set = (theme: string, locale: string) =>
    page.evaluate(([th, lo]) => {
      const ui = (window as unknown as { ostrelUi: { setTheme(t: string): void; setLocale(l: string): void } }).ostrelUi;
      ui.setTheme(th);
      ui.setLocale(lo);
    }, [theme, locale] as const);
  for (const theme of ["light", "dark"]) {
    for (const locale of ["en", "fi"]) {
      await set(theme, locale);
      await page.locator(`[data-testid="app-shell"][data-locale="${locale}"]`).waitFor();
      await page.locator(`html[data-theme="${theme}"]`).waitFor();
      await shot(page, `${name}-${theme}-${locale}`);
    }
  }
  await set("light", "en");
  await page.locator('[data-testid="app-shell"][data-locale="en"]').waitFor();
}

// A request of the page's own bridge; "hex:…" texts go as bytes, 32-byte
// answers come back as hex.
const CALL = `async ([op, args]) => {
  const fix = (v) => typeof v === "string" && v.startsWith("hex:") ? Uint8Array.from(v.slice(4).match(/../g).map((h) => parseInt(h, 16))) : Array.isArray(v) ? v.map(fix) : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fix(x)])) : v;
  const plain = (v) => v && typeof v === "object" && typeof v.hex === "string" ? v.hex : v instanceof Uint8Array ? Array.from(v).map((b) => b.toString(16).padStart(2, "0")).join("") : Array.isArray(v) ? v.map(plain) : v && typeof v === "object" ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)])) : v;
  const [e, d] = await window.rpc.requestAsync(op, fix(args));
  if (e !== undefined) return { error: e && e.msg ? e.msg : String(e) };
  return { data: plain(d) };
}`;

async function call(s: Side, op: string, args: unknown[]): Promise<{ data?: unknown; error?: string }> {
  return s.page.evaluate(`(${CALL})(${JSON.stringify([op, args])})`) as Promise<{ data?: unknown; error?: string }>;
}

async function ok(s: Side, op: string, args: unknown[]): Promise<unknown> {
  const r = await call(s, op, args);
  if (r.error !== undefined) throw new Error(`${op}: ${r.error}`);
  return r.data;
}

// Asks again on every change the page's store reports (documents changed
// on this node), until `test` holds of the answer.
async function until(s: Side, op: string, args: unknown[], test: (data: unknown) => boolean, what: string): Promise<unknown> {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const seen = await s.page.evaluate(() => (window as unknown as { ostrelStore: { state: { documentsChangedAt: number } } }).ostrelStore.state.documentsChangedAt);
    const r = await call(s, op, args);
    if (r.error === undefined && test(r.data)) return r.data;
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`no ${what} within ${WAIT_MS / 1000} s (last: ${JSON.stringify(r).slice(0, 400)})`);
    await s.page.waitForFunction((before) => (window as unknown as { ostrelStore: { state: { documentsChangedAt: number } } }).ostrelStore.state.documentsChangedAt !== before, seen, { timeout: left });
  }
}

async function side(node: HarnessNode): Promise<Side> {
  const { context, page } = await node.openPage(browser, "/", "main", { viewport: WIDE });
  await page.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
  await page.getByTestId("identity-current").waitFor();
  return { node, context, page };
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  const started = await Promise.allSettled([startHarnessNode(), startHarnessNode()]);
  const nodes = started.flatMap((s) => (s.status === "fulfilled" ? [s.value] : []));
  const failed = started.find((s) => s.status === "rejected");
  if (failed) {
    await Promise.all(nodes.map((n) => n.stop()));
    throw (failed as PromiseRejectedResult).reason;
  }
  browser = await launchChromium();
  a = await side(nodes[0]);
  b = await side(nodes[1]);
});

afterAll(() =>
  endAll(() => a?.context.close(), () => b?.context.close(), () => browser?.close(), [
    () => a?.node.stop(),
    () => b?.node.stop(),
  ]),
);

describe("forums", () => {
  it("a node that follows nothing shows the empty list and nothing open", async () => {
    await a.page.getByTestId("nav-forums").click();
    await a.page.getByTestId("forum-list-empty").waitFor();
    await a.page.getByTestId("forum-none").waitFor();
    await looks(a.page, "view-forums-empty");
  });

  it("a field taken as the dialog appears keeps the caret once the page has painted", async () => {
    const { page } = a;
    // Opened and the description focused before any frame is painted, as a
    // quick hand (or a loaded machine) does; then two frames and the task after them.
    const focused = await page.evaluate(async () => {
      (document.querySelector('[data-testid="forum-list-create"]') as HTMLElement).click();
      let field: HTMLElement | null = null;
      for (let i = 0; i < 10000 && !field; i++) {
        await Promise.resolve();
        field = document.querySelector('[data-testid="new-forum-description"]');
      }
      if (!field) return "never shown";
      field.focus();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // Effects that wait for a paint run in a task after the frame.
      await new Promise((r) => setTimeout(r, 0));
      return (document.activeElement as HTMLElement | null)?.dataset.testid;
    });
    expect(focused).toBe("new-forum-description");
    await page.keyboard.press("Escape");
    await page.getByTestId("new-forum-dialog").waitFor({ state: "detached" });
  });

  it("a new forum shows its key before anything is written, then is followed and announced", async () => {
    const { page } = a;
    await page.getByTestId("forum-list-create").click();
    await page.getByTestId("new-forum-dialog").waitFor();
    expect(await page.getByTestId("new-forum-create").isDisabled()).toBe(true);
    await looks(page, "modal-NewForumDialog-empty");
    // Surrounding spaces are no part of the forum: the key is that of the
    // trimmed texts. A key shows only for the texts as they are: the
    // title's own goes the moment a description is typed.
    const keyOf = async (title: string, description: string) => ((await ok(a, "forum.key", [{ title, description }])) as { key: string }).key;
    const keyShown = (key: string) => page.locator(`[data-testid="new-forum-key"][data-key="${key}"]`);
    await page.getByTestId("new-forum-title").fill("  Birds <of> Finland ");
    await keyShown(await keyOf("Birds <of> Finland", "")).waitFor();
    await page.getByTestId("new-forum-description").fill("Sightings and **songs**");
    expect(await page.getByTestId("new-forum-key").count()).toBe(0);
    const expected = await keyOf("Birds <of> Finland", "Sightings and **songs**");
    await keyShown(expected).waitFor();
    expect(ops(a, "forum.follow")).toHaveLength(0);
    await looks(page, "modal-NewForumDialog-filled");
    await page.getByTestId("new-forum-create").click();
    await page.getByTestId("forum-view").waitFor();
    birds = (await page.getByTestId("forum-view").getAttribute("data-key"))!;
    expect(birds).toBe(expected);
    const names = a.node.requests.map((f) => f.op).filter((op) => typeof op === "string" && op.startsWith("forum.") && op !== "forum.list");
    expect(names.slice(names.indexOf("forum.follow"))).toEqual(expect.arrayContaining(["forum.follow", "forum.announce"]));
    expect(names.indexOf("forum.announce")).toBeGreaterThan(names.indexOf("forum.follow"));
    // Stranger-written texts are text: the title as typed, trimmed.
    expect(await page.getByTestId("forum-title").textContent()).toBe("Birds <of> Finland");
    await page.getByTestId("forum-posts-empty").waitFor();
    await page.getByTestId(`forum-row-${birds}`).waitFor();
  });

  it("B, a contact of A, follows from A's card and lands in the forums view, syncing until posts come", async () => {
    await a.node.connect(b.node);
    await b.node.connect(a.node);
    for (const [s, other] of [[a, b], [b, a]] as const) {
      await s.page.waitForFunction((uid) => (window as unknown as { ostrelStore: { state: { onlineUsers: Set<string> } } }).ostrelStore.state.onlineUsers.has(uid), other.node.identity, { timeout: WAIT_MS });
    }
    // A's card reaches B through the document sync of public types;
    // following from it is what Discover does with its title, summary and
    // licence.
    const cards = (await until(b, "card.list", [{ refType: "forum" }], (d) => Array.isArray(d) && d.some((c) => c.ref === birds), "A's forum card at B")) as Record<string, string>[];
    const card = cards.find((c) => c.ref === birds)!;
    expect(card).toMatchObject({ title: "Birds <of> Finland", summary: "Sightings and **songs**" });
    const followed = (await ok(b, "forum.follow", [{ uid: `hex:${b.node.identity}`, title: card.title, description: card.summary ?? "", license: `hex:${card.license}` }])) as { key: string };
    expect(followed.key).toBe(birds);
    await b.page.evaluate((key) => {
      const store = (window as unknown as { ostrelStore: { update(f: (s: Record<string, unknown>) => void): void } }).ostrelStore;
      store.update((s) => Object.assign(s, { view: "forums", openForum: key, forumSyncing: key, openForumPost: undefined }));
    }, birds);
    await b.page.getByTestId("forum-syncing").waitFor();
    await b.page.getByTestId(`forum-row-${birds}`).waitFor();
    await looks(b.page, "view-forums-syncing");
  });

  it("across the nodes: A's post reaches B, B's comment and score reach A (in total and by contacts), a withdrawal goes at both", async () => {
    await a.page.getByTestId(`forum-row-${birds}`).click();
    await a.page.getByTestId("forum-post-new").click();
    await a.page.getByTestId("new-post-title").fill("Across");
    await a.page.getByTestId("new-post-publish").click();
    await a.page.getByTestId("post-view").waitFor();
    const post = (await a.page.getByTestId("post-view").getAttribute("data-hash"))!;
    await b.page.getByTestId(`post-${post}`).waitFor({ timeout: WAIT_MS });
    expect(await b.page.getByTestId("forum-syncing").count()).toBe(0);
    await b.page.getByTestId(`post-open-${post}`).click();
    await b.page.getByTestId("forum-comment-input").fill("Lovely");
    await b.page.getByTestId("forum-comment-send").click();
    const comment = b.page.locator('[data-testid^="fcomment-text-"]', { hasText: "Lovely" });
    await comment.waitFor();
    const commentHash = ((await comment.getAttribute("data-testid")) ?? "").replace("fcomment-text-", "");
    await b.page.getByTestId(`score-up-${post}`).click();
    await b.page.getByTestId(`post-assess-${post}`).click();
    await b.page.getByTestId("sheet-label-worth_reading").click();
    await b.page.locator('[data-testid="sheet-label-worth_reading"][aria-pressed="true"]').waitFor();
    await b.page.getByTestId("quick-sheet-close").click();
    await a.page.getByTestId(`fcomment-${commentHash}`).waitFor({ timeout: WAIT_MS });
    await a.page.locator(`[data-testid="score-${post}"][data-up="1"][data-mine="0"]`).waitFor({ timeout: WAIT_MS });
    await a.page.locator(`[data-testid="label-${post}-worth_reading"][data-count="1"][data-contacts="1"]`).waitFor({ timeout: WAIT_MS });
    await a.page.getByTestId(`post-withdraw-${post}`).click();
    await a.page.getByTestId("forum-withdraw-confirm").click();
    await a.page.getByTestId("post-back").click();
    await b.page.getByTestId("post-back").click();
    for (const s of [a, b]) {
      await s.page.getByTestId(`post-${post}`).waitFor({ state: "detached", timeout: WAIT_MS });
      await s.page.getByTestId("forum-show-withdrawn").check();
      await s.page.locator(`[data-testid="post-${post}"][data-withdrawn="true"]`).waitFor();
      await s.page.getByTestId("forum-show-withdrawn").uncheck();
    }
  });

  it("a post with a threaded comment, a score and a label that toggle, and withdrawals behind the switch", async () => {
    const { page } = a;
    await page.getByTestId(`forum-row-${birds}`).click();
    await page.getByTestId("forum-post-new").click();
    await page.getByTestId("new-post-dialog").waitFor();
    await page.getByTestId("new-post-title").fill("First heron of spring");
    await page.getByTestId("new-post-body").fill("Seen at *Vanhankaupunginlahti* this morning.");
    await looks(page, "modal-NewPostDialog-filled");
    await page.getByTestId("new-post-publish").click();
    await page.getByTestId("post-view").waitFor();
    const post = (await page.getByTestId("post-view").getAttribute("data-hash"))!;
    expect(await page.getByTestId("post-title").textContent()).toBe("First heron of spring");
    expect(await page.locator(`[data-testid="post-body-${post}"] em`).textContent()).toBe("Vanhankaupunginlahti");

    await page.getByTestId("forum-comment-input").fill("Lovely — **early** this year");
    await page.getByTestId("forum-comment-send").click();
    const comment = page.locator('[data-testid^="fcomment-text-"]', { hasText: "early this year" });
    await comment.waitFor();
    expect(await comment.locator("strong").textContent()).toBe("early");
    const commentHash = ((await comment.getAttribute("data-testid")) ?? "").replace("fcomment-text-", "");
    // A reply sits under the comment it answers, and collapses with it.
    await page.getByTestId(`fcomment-reply-${commentHash}`).click();
    await page.getByTestId("forum-composer-context").waitFor();
    await page.getByTestId("forum-comment-input").fill("And a reply");
    await page.getByTestId("forum-comment-send").click();
    const reply = page.locator(`[data-testid="fcomment-replies-${commentHash}"] [data-testid^="fcomment-text-"]`, { hasText: "And a reply" });
    await reply.waitFor();
    const sentReply = ops(a, "forum.comment").at(-1)!.args as Record<string, unknown>[];
    expect(hexOf(sentReply[0].replyTo)).toBe(commentHash);
    expect(hexOf(sentReply[0].post)).toBe(post);
    await page.getByTestId(`fcomment-collapse-${commentHash}`).click();
    await page.getByTestId(`fcomment-replies-${commentHash}`).waitFor({ state: "detached" });
    await page.getByTestId(`fcomment-collapse-${commentHash}`).click();
    await reply.waitFor();

    // The score toggles: the same score again withdraws it.
    await page.getByTestId(`score-up-${post}`).click();
    await page.locator(`[data-testid="score-${post}"][data-up="1"][data-mine="1"]`).waitFor();
    await page.getByTestId(`score-up-${post}`).click();
    await page.locator(`[data-testid="score-${post}"][data-up="0"][data-mine="0"]`).waitFor();
    await page.getByTestId(`score-down-${post}`).click();
    await page.locator(`[data-testid="score-${post}"][data-down="1"][data-mine="-1"]`).waitFor();
    // A label through the quick sheet; "misleading" asks for a note first.
    await page.getByTestId(`post-assess-${post}`).click();
    await page.getByTestId("quick-sheet-body").waitFor();
    await page.getByTestId("sheet-label-misleading").click();
    await page.getByTestId("sheet-note-needed").waitFor();
    await page.getByTestId("sheet-label-worth_reading").click();
    await page.locator('[data-testid="sheet-label-worth_reading"][aria-pressed="true"]').waitFor();
    await page.getByTestId("sheet-mine").waitFor();
    await looks(page, "modal-QuickSheet-filled");
    await page.getByTestId("quick-sheet-close").click();
    await page.locator(`[data-testid="label-${post}-worth_reading"][data-count="1"][data-mine="true"]`).waitFor();
    await looks(page, "view-forums-post");

    // Withdrawn: the comment leaves the thread (its reply keeps its place)...
    await page.getByTestId(`fcomment-withdraw-${commentHash}`).click();
    await page.getByTestId("forum-withdraw-confirm").click();
    await page.locator(`[data-testid="fcomment-${commentHash}"][data-withdrawn="true"]`).waitFor();
    expect(await page.getByTestId(`fcomment-text-${commentHash}`).count()).toBe(0);
    // ...and the post leaves the list, back with the switch.
    await page.getByTestId(`post-withdraw-${post}`).click();
    await page.getByTestId("forum-withdraw-confirm").click();
    await page.locator(`[data-testid="post-view"][data-withdrawn="true"]`).waitFor();
    await page.getByTestId("post-back").click();
    await page.getByTestId(`post-${post}`).waitFor({ state: "detached" });
    await page.getByTestId("forum-show-withdrawn").check();
    await page.locator(`[data-testid="post-${post}"][data-withdrawn="true"]`).waitFor();
    await page.getByTestId("forum-show-withdrawn").uncheck();
    await page.getByTestId(`post-${post}`).waitFor({ state: "detached" });
  });

  // Characters are code points as the backend counts them: "𝄞" is two
  // UTF-16 units and four UTF-8 bytes, yet one character.
  it.each([
    { field: "title", text: ` ${"𝄞".repeat(300)}  `, ok: true },
    { field: "title", text: "ä".repeat(301), ok: false },
    { field: "body", text: "ä𝄞".repeat(20000), ok: true },
    { field: "body", text: `${"ä𝄞".repeat(20000)}ö`, ok: false },
  ])("a post $field at the limit: $ok", async ({ field, text, ok: allowed }) => {
    const { page } = a;
    await page.getByTestId("forum-post-new").click();
    await page.getByTestId("new-post-dialog").waitFor();
    const title = field === "title" ? text : "Limits";
    const body = field === "body" ? text : "";
    await page.getByTestId("new-post-title").fill(title);
    await page.getByTestId("new-post-body").fill(body);
    const left = Number(await page.getByTestId(field === "title" ? "new-post-title-left" : "new-post-body-left").getAttribute("data-left"));
    expect(left).toBe(allowed ? 0 : -1);
    // The backend agrees on the same texts.
    const direct = await call(a, "forum.post", [{ uid: `hex:${a.node.identity}`, key: `hex:${birds}`, title, body }]);
    expect(direct.error).toBe(allowed ? undefined : field === "title" ? "post title must be 1–300 characters" : "post body is too long");
    const sent = ops(a, "forum.post").length;
    if (allowed) {
      await page.getByTestId("new-post-publish").click();
      await page.getByTestId("new-post-dialog").waitFor({ state: "detached" });
      expect(ops(a, "forum.post").length).toBe(sent + 1);
      await page.getByTestId("post-view").waitFor();
      await page.getByTestId("post-back").click();
    } else {
      // Refused before sending.
      expect(await page.getByTestId("new-post-publish").isDisabled()).toBe(true);
      await page.getByTestId("new-post-form").evaluate((f) => (f as HTMLFormElement).requestSubmit());
      expect(ops(a, "forum.post").length).toBe(sent);
      await page.getByTestId("new-post-cancel").click();
    }
  });

  it("500 posts that share creation times page through, each shown once", async () => {
    const made = (await ok(a, "forum.follow", [{ uid: `hex:${a.node.identity}`, title: "Paging", description: "", license: `hex:${((await ok(a, "forum.key", [{ title: "x" }])) as { license: string }).license}` }])) as { key: string };
    const paging = made.key;
    // All at once, so that many land in the same millisecond.
    const hashes = (await a.page.evaluate(
      `(async () => { const call = ${CALL}; const out = await Promise.all(Array.from({ length: 500 }, (_, i) => call(["forum.post", [{ uid: "hex:${a.node.identity}", key: "hex:${paging}", title: "Post " + i }]]))); return out.map((r) => r.data && r.data.hash); })()`,
    )) as string[];
    expect(new Set(hashes).size).toBe(500);
    const all = (await ok(a, "forum.posts", [{ uid: `hex:${a.node.identity}`, key: `hex:${paging}`, limit: 200 }])) as { createdAt: number }[];
    const times = new Set<number>();
    let before: number | undefined;
    for (let page = all; page.length; ) {
      for (const p of page) times.add(p.createdAt);
      before = Math.min(...page.map((p) => p.createdAt));
      page = (await ok(a, "forum.posts", [{ uid: `hex:${a.node.identity}`, key: `hex:${paging}`, limit: 200, before }])) as { createdAt: number }[];
    }
    expect(times.size).toBeLessThan(500);

    await a.page.evaluate((key) => {
      const store = (window as unknown as { ostrelStore: { update(f: (s: Record<string, unknown>) => void): void } }).ostrelStore;
      store.update((s) => Object.assign(s, { view: "forums", openForum: key, openForumPost: undefined }));
    }, paging);
    await a.page.locator(`[data-testid="forum-view"][data-key="${paging}"] [data-testid="forum-posts"]`).waitFor();
    // The list is there before its first page: wait for the posts themselves.
    await a.page.locator('[data-testid^="post-open-"]').first().waitFor();
    while (await a.page.getByTestId("forum-posts-more").count()) {
      const shown = await a.page.locator('[data-testid^="post-open-"]').count();
      await a.page.getByTestId("forum-posts-more").click();
      await a.page.waitForFunction((n) => document.querySelectorAll('[data-testid^="post-open-"]').length > n || !document.querySelector('[data-testid="forum-posts-more"]'), shown, { timeout: WAIT_MS });
    }
    const ids = await a.page.locator('[data-testid^="post-open-"]').evaluateAll((els) => els.map((e) => e.getAttribute("data-testid")!.replace("post-open-", "")));
    expect(ids.length).toBe(500);
    expect(new Set(ids)).toEqual(new Set(hashes));
    expect(ops(a, "forum.posts").some((f) => (f.args as Record<string, unknown>[])[0].before !== undefined)).toBe(true);
  });

  it("a cross-post goes to another forum and links to its original both ways", async () => {
    const { page } = a;
    await page.getByTestId(`forum-row-${birds}`).click();
    await page.getByTestId("forum-post-new").click();
    await page.getByTestId("new-post-title").fill("Waxwings everywhere");
    await page.getByTestId("new-post-body").fill("Flocks of **hundreds**.");
    await page.getByTestId("new-post-publish").click();
    await page.getByTestId("post-view").waitFor();
    const original = (await page.getByTestId("post-view").getAttribute("data-hash"))!;
    await page.getByTestId(`post-crosspost-${original}`).click();
    await page.getByTestId("crosspost-choices").waitFor();
    await looks(page, "modal-CrossPostDialog-empty");
    const target = page.locator('[data-testid^="crosspost-choice-"]').first();
    const paging = ((await target.getAttribute("data-testid")) ?? "").replace("crosspost-choice-", "");
    await target.click();
    await looks(page, "modal-CrossPostDialog-filled");
    await page.getByTestId("crosspost-send").click();
    await page.getByTestId("crosspost-dialog").waitFor({ state: "detached" });
    const sent = ops(a, "forum.post").at(-1)!.args as Record<string, unknown>[];
    expect(hexOf(sent[0].crossOf)).toBe(original);
    expect(hexOf(sent[0].key)).toBe(paging);
    // The original names where it went; the cross-post where it came from.
    const link = page.locator('[data-testid^="crosspost-to-"]');
    await link.waitFor({ timeout: WAIT_MS });
    await link.click();
    await page.locator(`[data-testid="forum-view"][data-key="${paging}"]`).waitFor();
    const back = page.locator('[data-testid^="crosspost-from-"]');
    await back.waitFor();
    await back.click();
    await page.locator(`[data-testid="post-view"][data-hash="${original}"]`).waitFor();
    await page.getByTestId("post-back").click();
    await page.locator(`[data-testid="post-${original}"]`).waitFor();
    await looks(page, "view-forums-filled");
  });

  it("the quick sheet of a post nobody assessed yet", async () => {
    const { page } = a;
    const first = page.locator('[data-testid^="post-assess-"]').first();
    await first.click();
    await page.getByTestId("quick-sheet-body").waitFor();
    await looks(page, "modal-QuickSheet-empty");
    await page.getByTestId("quick-sheet-close").click();
    await page.getByTestId("forum-post-new").click();
    await page.getByTestId("new-post-dialog").waitFor();
    await looks(page, "modal-NewPostDialog-empty");
    await page.getByTestId("new-post-cancel").click();
  });

  it("the UI map holds the forum states and what leads to them", async () => {
    const map = (await a.page.evaluate(() => fetch("/app-map.json").then((r) => r.json()))) as { states: { id: string; leadsTo: { to: string }[] }[] };
    const ids = map.states.map((s) => s.id);
    for (const id of ["view:forums", "modal:QuickSheet", "modal:CrossPostDialog", "modal:NewPostDialog", "modal:NewForumDialog"]) expect(ids).toContain(id);
    const forums = map.states.find((s) => s.id === "view:forums")!;
    expect(forums.leadsTo.map((l) => l.to)).toEqual(expect.arrayContaining(["modal:QuickSheet", "modal:CrossPostDialog", "modal:NewPostDialog", "modal:NewForumDialog"]));
  });
});
