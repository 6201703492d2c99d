// Two people's albums on two nodes on loopback, each node with its own core,
// state and page: a photo added to a shared album at A appears at B and is
// fetched when opened; a download asked for while A is offline waits for a
// peer (a retry too), is tried again once A is back, and completes once A
// shares the file; a cancelled download leaves the transfer panel and stops.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startNodePair, type Frame, type HarnessNode, type NodePair } from "./harness";
import { call, SHOTS, hexOf } from "./screens";

const WIDE = { width: 1200, height: 800 };

let pair: NodePair;
let a: HarnessNode;
let b: HarnessNode;
let pa: Page;
let pb: Page;

const ops = (n: HarnessNode, op: string) => n.requests.filter((f: Frame) => f.op === op);

// A file stored at a node through its page, as the page's file input
// stores one: `size` bytes of a pattern seeded by `seed`.
async function store(page: Page, name: string, type: string, size: number, seed: number): Promise<string> {
  return page.evaluate(
    async ([name, type, size, seed]) => {
      const bytes = new Uint8Array(size);
      let x = seed >>> 0 || 1;
      for (let i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >>> 17;
        x ^= x << 5;
        bytes[i] = x & 0xff;
      }
      const shim = (window as unknown as { __OSTREL__: { invoke(c: string, a: unknown, h: Record<string, string>): Promise<{ hash: string }> } }).__OSTREL__;
      return (await shim.invoke("files_ingest_bytes", bytes, { "x-file-name": name, "x-file-type": type })).hash;
    },
    [name, type, size, seed] as const,
  );
}

async function addByHash(page: Page, hash: string): Promise<void> {
  await page.getByTestId("transfer-add-hash").fill(hash);
  await page.getByTestId("transfer-add").click();
  await page.getByTestId(`transfer-${hash}`).waitFor();
}

async function openTransfers(page: Page): Promise<void> {
  if (await page.getByTestId("transfer-panel").count()) return;
  await page.getByTestId("nav-albums").click();
  await page.getByTestId("view-albums").waitFor();
  await page.evaluate(() => (window as unknown as { ostrelStore: { update(f: (s: { aside?: string }) => void): void } }).ostrelStore.update((s) => void (s.aside = "aside:Transfer")));
  await page.getByTestId("transfer-panel").waitFor();
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  pair = await startNodePair({ viewport: WIDE });
  ({ a, b, pa, pb } = pair);
});

afterAll(() => pair?.stop());

it("a photo in a shared album at A appears at B and is fetched when opened", async () => {
  // The two meet first: B is one of A's contacts to add.
  await pair.meet();
  await pa.getByTestId("nav-albums").click();
  await pa.getByTestId("album-new-name").fill("Trip");
  await pa.getByTestId("album-create").click();
  await pa.getByTestId("album-empty").waitFor();
  const add = ops(a, "document.add").find((f) => (f.args as unknown[])[1] === "album")!;
  await pa.getByTestId("album-title").waitFor();
  const albumRow = await pa.locator('[data-testid^="album-row-"]').first().getAttribute("data-testid");
  const album = albumRow!.replace("album-row-", "");
  expect(((add.args as unknown[])[2] as { name: string }).name).toBe("Trip");
  // A adds B through the album's members panel: the edit that makes B a
  // member shares the album with B too.
  await pa.getByTestId("album-members").click();
  await pa.getByTestId("members-direct-add").click();
  await pa.getByTestId(`contact-${b.identity}`).click();
  await pa.getByTestId("direct-add-confirm").click();
  await pa.getByTestId(`member-${b.identity}`).waitFor();
  const edit = ops(a, "document.edit").at(-1)!;
  const set = ((edit.args as unknown[])[2] as { $set: { members: { userId: unknown; role: string }[]; "share.users": Record<string, unknown> } }).$set;
  expect(set.members.map((m) => [hexOf(m.userId), m.role])).toEqual([
    [a.identity, "admin"],
    [b.identity, "member"],
  ]);
  expect(Object.keys(set["share.users"]).sort()).toEqual([a.identity, b.identity].sort());
  await pa.keyboard.press("Escape");
  await pa.getByTestId("members-panel").waitFor({ state: "detached" });
  // A photo of 3 MB, so that its download shows progress.
  const photo = await store(pa, "harbour.jpg", "image/jpeg", 3 * 1024 * 1024, 7);
  // Handed to the album as a drop on the window hands it.
  await pa.evaluate((p) => window.dispatchEvent(new CustomEvent("ostrel-files", { detail: [{ hash: p, name: "harbour.jpg", type: "image/jpeg", size: 3 * 1024 * 1024 }] })), photo);
  await pa.getByTestId(`album-photo-${photo}`).waitFor();
  // B pulls what A wrote: nothing yet turns A's "peer.notify" into B's pull.
  b.emit("sync.trigger_pull", new Uint8Array(Buffer.from(b.identity, "hex")));

  await pb.getByTestId("nav-albums").click();
  await pb.getByTestId(`album-row-${album}`).click({ timeout: 120_000 }).catch(async (e) => {
    const held = await pb.evaluate(async (h) => {
      const bytes = (hex: string) => Uint8Array.from(hex.match(/../g)!.map((x) => parseInt(x, 16)));
      const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
      return JSON.stringify(await rpc.requestAsync("document.get", [bytes(h)]));
    }, album);
    const atA = await pa.evaluate(async (h) => {
      const bytes = (hex: string) => Uint8Array.from(hex.match(/../g)!.map((x) => parseInt(x, 16)));
      const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
      return JSON.stringify(await rpc.requestAsync("document.get", [bytes(h)]));
    }, album);
    throw new Error(`${e}\nA holds: ${atA}\nB holds: ${held}\nA's backend ends:\n${a.stderr().slice(-4000)}\nB's backend ends:\n${b.stderr().slice(-4000)}`);
  });
  await pb.getByTestId(`album-photo-${photo}`).waitFor({ timeout: 120_000 });
  await pb.screenshot({ path: join(SHOTS, "two-nodes-album-at-b.png") });

  await pb.getByTestId("album-photo-open-0").click();
  await pb.getByTestId("image-viewer").waitFor();
  // Held once the download ends (the viewer's own, or the one the album's
  // arrival queued): then the image, fetched anew when the viewer asked.
  await pb.getByTestId("viewer-img").waitFor({ state: "attached", timeout: 120_000 });
  const askedByViewer = ops(b, "transfer.add").some((f) => hexOf((f.args as unknown[])[0]) === photo);
  if (askedByViewer) {
    expect(await pb.getByTestId("viewer-img").getAttribute("src")).toMatch(new RegExp(`^ostrel://image/${photo}/720p\\?t=\\d+$`));
  }
  await pb.keyboard.press("Escape");
  await pb.getByTestId("image-viewer").waitFor({ state: "detached" });
  await openTransfers(pb);
  await pb.locator(`[data-testid="transfer-${photo}"][data-state="completed"]`).waitFor();
  // A sent it to B.
  await pa.waitForFunction((p) => {
    const up = (window as unknown as { ostrelStore: { state: { uploads: Record<string, Record<string, { done: unknown }>> } } }).ostrelStore.state.uploads[p];
    return !!up && Object.values(up).some((u) => u.done === true);
  }, photo, { timeout: 120_000 });
});

it("a cancelled download leaves the panel and stops", async () => {
  const big = await store(pa, "film.bin", "application/octet-stream", 48 * 1024 * 1024, 11);
  await openTransfers(pb);
  await addByHash(pb, big);
  await pb.getByTestId(`transfer-cancel-${big}`).click();
  await pb.getByTestId(`transfer-${big}`).waitFor({ state: "detached" });
  await b.waitForRequests((r) => r.some((f) => f.op === "transfer.cancel" && hexOf((f.args as unknown[])[0]) === big), "transfer.cancel");
  // Stopped: not held, not completed.
  const file = await pb.evaluate(async (h) => {
    const rpc = (window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> } }).rpc;
    const [, list] = await rpc.requestAsync("transfer.list", []);
    return (list as Record<string, { status: string }>)[h]?.status;
  }, big);
  expect(file).not.toBe("completed");
});

it("with A offline a download waits for a peer, a retry too; A is asked again as soon as it returns, and gives it once it shares it", async () => {
  // A serves a file only to those who may read a document naming it. The
  // file is stored at A but named by no document until A puts it in the
  // album it shares with B, after A's return: B cannot hear of it, or fetch
  // it, while A is online the first time, whatever the timing. (Named in the
  // album before A leaves, B's sync may queue it and start it before A is
  // gone, and the download then ends as that attempt ends.)
  const note = await store(pa, "note.jpg", "image/jpeg", 200_000, 5);
  const coreConnected = (want: boolean) =>
    pa.waitForFunction((w) => (window as unknown as { ostrelStore: { state: { coreConnected: boolean } } }).ostrelStore.state.coreConnected === w, want, { timeout: 120_000 });
  const row = `[data-testid="transfer-${note}"]`;
  // A wait that ends without its state says where B's download stands.
  const explain = async (e: unknown) => {
    const list = (await call(pb, "transfer.list", []).catch((x) => ({ [note]: String(x) }))) as Record<string, unknown>;
    const log = b.stderr().split("\n").filter((l) => l.startsWith("[transfer]")).slice(-20).join("\n");
    throw new Error(`${e}\nat B: ${JSON.stringify(list[note])}\nB's transfer log ends:\n${log}`);
  };
  // A try gives A five seconds for its first frame, which A, just restarted
  // on a loaded machine, can miss: the download then ends failed and waits
  // for the next peer or a retry. Any other failure fails the test.
  const timedOut = new RegExp(`\\[transfer\\] peer \\S+ failed for ${note}: meta: request timed out`);
  const stateLine = pb.getByTestId(`transfer-state-${note}`);
  await a.stopCore();
  await coreConnected(false);
  await pb.waitForFunction(() => Object.keys((window as unknown as { ostrelStore: { state: { onlinePeers: object } } }).ostrelStore.state.onlinePeers).length === 0, null, { timeout: 120_000 });
  await openTransfers(pb);
  await addByHash(pb, note);
  await pb.locator(`${row}[data-state="nopeer"]`).waitFor().catch(explain);
  await stateLine.filter({ hasText: "Waiting for a device" }).waitFor();
  await pb.screenshot({ path: join(SHOTS, "two-nodes-transfer-waiting.png") });
  // The retry's own outcome: waiting again, one attempt on.
  await pb.getByTestId(`transfer-retry-${note}`).click();
  await pb.locator(`${row}[data-state="nopeer"] [data-testid="transfer-state-${note}"]`, { hasText: "after 1 attempt" }).waitFor();

  await a.startCore();
  await coreConnected(true);
  await pair.meet();
  // Seeing A again, B asks it at once, one attempt on; A names the file in
  // no document B may read, so it answers as one without it.
  await pb
    .locator(`${row}:is([data-state="nopeer"], [data-state="failed"]) [data-testid="transfer-state-${note}"]`, { hasText: /after ([2-9]|\d\d+) attempts/ })
    .waitFor()
    .catch(explain);
  // The log line and the state shown come on separate pipes: the line is
  // waited for.
  await b.waitForStderr(new RegExp(`does not have ${note}|${timedOut.source}`));

  // A shares it: B's sync brings the album and queues what it names.
  await pa.evaluate((n) => window.dispatchEvent(new CustomEvent("ostrel-files", { detail: [{ hash: n, name: "note.jpg", type: "image/jpeg", size: 200_000 }] })), note);
  await pa.getByTestId(`album-photo-${note}`).waitFor();
  const tried = pb.locator(`${row}:is([data-state="completed"], [data-state="failed"])`);
  await tried.waitFor().catch(explain);
  if ((await tried.getAttribute("data-state")) === "failed") {
    await b.waitForStderr(timedOut);
    await call(pb, "transfer.retry", [`hex:${note}`]);
  }
  await pb.locator(`${row}[data-state="completed"]`).waitFor().catch(explain);
});
