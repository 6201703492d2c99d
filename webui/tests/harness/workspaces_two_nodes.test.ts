// Two people on two nodes on loopback, each with its own core, state and
// page: A makes a workspace with a discussion and an album and invites B;
// B accepts and sees the workspace and its children; A makes B an admin; B
// publishes the public face and A sees it, then sees it updated; the
// always-on list set by A shows at B; ownership moves to B; a discussion A
// starts from B's card reaches B; People at A shows B online, then offline
// while B's core is stopped, then online again.
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startNodePair, type Frame, type HarnessNode, type NodePair } from "./harness";
import { hexOf } from "./screens";

let pair: NodePair;
let a: HarnessNode;
let b: HarnessNode;
let pa: Page;
let pb: Page;
let workspace = "";

const WIDE = { width: 1200, height: 800 };

type StoreWindow = { ostrelStore: { update(f: (s: Record<string, unknown>) => void): void } };

// A node pulls what the other wrote: nothing yet turns one node's
// "peer.notify" into its peers' pulls, so the reader is asked to pull once
// the writer's change is stored.
function pull(n: HarnessNode): void {
  n.emit("sync.trigger_pull", new Uint8Array(Buffer.from(n.identity, "hex")));
}

// Resolves once a document of `type` in the node's store (debug.ds.list)
// has `field` equal to the hex `value` and, when given, the text field
// `textField` equal to `text`; checked again on every change of the page's
// documents.
function untilStored(page: Page, type: string, field: string, value: string, textField = "", text = ""): Promise<void> {
  return page.evaluate(
    ([type, field, value, textField, text]) =>
      new Promise<void>((resolve, reject) => {
        setTimeout(() => reject(new Error(`no ${type} with that ${field} within 120 s`)), 120_000);
        const w = window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> }; ostrelStore: { subscribe(f: () => void): () => void } };
        const hex = (v: unknown) => (v instanceof Uint8Array ? Array.from(v, (x) => x.toString(16).padStart(2, "0")).join("") : (v as { hex?: string } | undefined)?.hex);
        let done = false;
        let off = () => {};
        const check = async () => {
          const [e, d] = await w.rpc.requestAsync("debug.ds.list", [type, { limit: 100 }]);
          const items = e === undefined ? ((d as { items?: { doc: Record<string, unknown> }[] }).items ?? []) : [];
          if (!done && items.some((i) => hex(i.doc[field]) === value && (!textField || i.doc[textField] === text))) {
            done = true;
            off();
            resolve();
          }
        };
        off = w.ostrelStore.subscribe(() => void check());
        void check();
      }),
    [type, field, value, textField, text] as const,
  );
}

// Resolves once the node's workspace `hash` holds a non-empty `key` list;
// checked again on every change of the page's documents.
function untilListed(page: Page, hash: string, key: string): Promise<void> {
  return page.evaluate(
    ([hash, key]) =>
      new Promise<void>((resolve, reject) => {
        setTimeout(() => reject(new Error(`no ${key} on the workspace within 120 s`)), 120_000);
        const w = window as unknown as { rpc: { requestAsync(op: string, args: unknown[]): Promise<[unknown, unknown]> }; ostrelStore: { subscribe(f: () => void): () => void } };
        const bytes = Uint8Array.from(hash.match(/../g)!.map((x) => parseInt(x, 16)));
        let done = false;
        let off = () => {};
        const check = async () => {
          const [e, d] = await w.rpc.requestAsync("workspace.get", [bytes]);
          const list = e === undefined ? (d as Record<string, unknown>)[key] : undefined;
          if (!done && Array.isArray(list) && list.length > 0) {
            done = true;
            off();
            resolve();
          }
        };
        off = w.ostrelStore.subscribe(() => void check());
        void check();
      }),
    [hash, key] as const,
  );
}

function openWorkspace(page: Page, hash: string): Promise<void> {
  return page.evaluate((h) => {
    (window as unknown as StoreWindow).ostrelStore.update((s) => {
      s.view = "workspaces";
      s.modal = undefined;
      s.aside = "aside:WorkspaceDetail";
      s.subject = h;
      s.documentsChangedAt = Date.now();
    });
  }, hash);
}

beforeAll(async () => {
  pair = await startNodePair({ viewport: WIDE });
  ({ a, b, pa, pb } = pair);
  await pair.meet();
});

afterAll(() => pair?.stop());

it("A makes a workspace with a discussion and an album and invites B; B accepts and sees the workspace", async () => {
  await pa.getByTestId("nav-workspaces").click();
  await pa.getByTestId("workspace-new").click();
  await pa.getByTestId("field-name").fill("Two of us");
  await pa.getByTestId("ws-composer-save").click();
  await pa.getByTestId("workspace-detail").waitFor();
  workspace = (await pa.locator('[data-testid^="workspace-row-"]').first().getAttribute("data-testid"))!.replace("workspace-row-", "");
  await pa.getByTestId("ws-new-discussion").fill("Hello B");
  await pa.getByTestId("ws-add-discussion").click();
  await pa.locator('[data-testid="ws-discussions"] [data-testid^="ws-child-"]', { hasText: "Hello B" }).waitFor();
  await pa.getByTestId("ws-new-album").fill("Pictures");
  await pa.getByTestId("ws-add-album").click();
  await pa.locator('[data-testid="ws-albums"] [data-testid^="ws-child-"]', { hasText: "Pictures" }).waitFor();

  await pa.getByTestId("ws-members").click();
  await pa.getByTestId("members-invite").click();
  await pa.getByTestId(`contact-${b.identity}`).click();
  await pa.getByTestId("invite-send").click();
  await pa.getByTestId("members-panel").waitFor();
  const invite = a.requests.filter((f: Frame) => f.op === "document.add" && (f.args as unknown[])[1] === "invite").at(-1)!;
  expect((invite.args as unknown[])[2]).toMatchObject({ contextType: "workspace", contextName: "Two of us", status: "pending" });
  await pa.keyboard.press("Escape");
  await pa.getByTestId("members-panel").waitFor({ state: "detached" });

  await pb.getByTestId("nav-workspaces").click();
  pull(b);
  const accept = pb.locator('[data-testid^="invite-accept-"]');
  await accept.first().waitFor();
  await accept.first().click();
  await accept.first().waitFor({ state: "detached" });
  // The acceptance reaches A, whose sweep after that pull admits B.
  await openWorkspace(pa, workspace);
  pull(a);
  await pa.getByTestId(`ws-member-${b.identity}`).waitFor();
  pull(b);
  await pb.getByTestId(`workspace-row-${workspace}`).waitFor();
  await pb.getByTestId(`workspace-row-${workspace}`).click();
  await pb.getByTestId("ws-name").filter({ hasText: "Two of us" }).waitFor();
  await pb.getByTestId(`ws-member-${b.identity}`).waitFor();
  // The discussion and the album inside come with it: they are shared as
  // the workspace is, whatever their own members.
  await pb.locator('[data-testid="ws-discussions"] [data-testid^="ws-child-"]', { hasText: "Hello B" }).waitFor();
  await pb.locator('[data-testid="ws-albums"] [data-testid^="ws-child-"]', { hasText: "Pictures" }).waitFor();
  const child = a.requests.filter((f: Frame) => f.op === "document.add" && (f.args as unknown[])[1] === "album").at(-1)!;
  expect((child.args as unknown[])[2]).toMatchObject({ name: "Pictures", share: { ref: "parent" } });
});

it("A makes B an admin; B publishes the public face and A sees it, then sees it updated", async () => {
  await openWorkspace(pa, workspace);
  await pa.getByTestId("ws-members").click();
  await pa.getByTestId(`member-role-${b.identity}`).selectOption("admin");
  // The choice shows once the edit is saved and read back.
  await pa.waitForFunction(
    (id) => (document.querySelector(`[data-testid="member-role-${id}"]`) as HTMLSelectElement | null)?.value === "admin",
    b.identity,
  );
  await pa.keyboard.press("Escape");
  await pa.getByTestId("members-panel").waitFor({ state: "detached" });

  await pa.locator(`[data-testid="ws-member-${b.identity}"]`, { hasText: "Admin" }).waitFor();
  await openWorkspace(pb, workspace);
  pull(b);
  await pb.locator(`[data-testid="ws-member-${b.identity}"]`, { hasText: "Admin" }).waitFor();
  await pb.getByTestId("ws-public").click();
  await pb.getByTestId("public-description").fill("Published by B");
  await pb.getByTestId("public-publish").click();
  await pb.locator('[data-testid="public-outcome"][data-outcome="created"]').waitFor();
  await pb.keyboard.press("Escape");
  await pb.getByTestId("workspace-public-composer").waitFor({ state: "detached" });
  pull(a);
  await untilStored(pa, "workspacePublic", "org", workspace, "description", "Published by B");

  // B publishes again: its face is updated, and A sees the update. (The
  // face is its publisher's: its write rules leave it to B alone.)
  await pb.getByTestId("ws-public").click();
  await pb.getByTestId("public-description").fill("Updated by B");
  await pb.getByTestId("public-publish").click();
  await pb.locator('[data-testid="public-outcome"][data-outcome="updated"]').waitFor();
  await pb.keyboard.press("Escape");
  await pb.getByTestId("workspace-public-composer").waitFor({ state: "detached" });
  pull(a);
  await untilStored(pa, "workspacePublic", "org", workspace, "description", "Updated by B");
});

// Needs B to be an admin first (above): an admin edits the always-on list,
// an owner without the admin role does not.
it("the always-on list set at A shows at B; ownership moves to B", async () => {
  await openWorkspace(pa, workspace);
  await pa.getByTestId("ws-always-on").click();
  const self = (await pa.evaluate(() => (window as unknown as { ostrelStore: { state: { self: { hid: string } } } }).ostrelStore.state.self)) as { hid: string };
  await pa.getByTestId(`always-on-add-${self.hid}`).click();
  await pa.getByTestId("always-on-save").click();
  await pa.getByTestId("always-on-panel").waitFor({ state: "detached" });

  await openWorkspace(pb, workspace);
  pull(b);
  await untilListed(pb, workspace, "alwaysOn");
  await pb.getByTestId("ws-always-on").click();
  await pb.getByTestId("always-on-0").waitFor();
  await pb.getByTestId("always-on-anchor").waitFor();
  expect(await pb.getByTestId("always-on-list").locator("li").count()).toBe(1);
  await pb.keyboard.press("Escape");
  await pb.getByTestId("always-on-panel").waitFor({ state: "detached" });

  await pa.getByTestId("ws-transfer").click();
  await pa.getByTestId(`transfer-to-${b.identity}`).click();
  await pa.getByTestId("transfer-submit").click();
  await pa.getByTestId("transfer-ownership").waitFor({ state: "detached" });
  const edit = a.requests.filter((f: Frame) => f.op === "document.edit").at(-1)!;
  const set = ((edit.args as unknown[])[2] as { $set: { members: { userId: unknown; role: string }[]; "share.users": Record<string, unknown> } }).$set;
  expect(set.members.map((m) => [hexOf(m.userId), m.role])).toEqual([
    [a.identity, "admin"],
    [b.identity, "owner"],
  ]);
  expect(Object.keys(set["share.users"]).sort()).toEqual([a.identity, b.identity].sort());

  await openWorkspace(pb, workspace);
  pull(b);
  await pb.locator(`[data-testid="ws-member-${b.identity}"]`, { hasText: "Owner" }).waitFor();
});

it("a discussion A starts from B's card reaches B", async () => {
  await pa.getByTestId("nav-people").click();
  await pa.getByTestId(`person-${b.identity}`).click();
  await pa.getByTestId("user-card-message").click();
  const row = pa.locator('[data-testid^="discussion-row-"][aria-current="true"]');
  await row.waitFor();
  const hash = (await row.getAttribute("data-testid"))!.replace("discussion-row-", "");
  const made = a.requests.filter((f: Frame) => f.op === "document.add" && (f.args as unknown[])[1] === "discussion").at(-1)!;
  expect(Object.keys(((made.args as unknown[])[2] as { share: { users: object } }).share.users).sort()).toEqual([a.identity, b.identity].sort());
  await pb.getByTestId("nav-discussion").click();
  pull(b);
  await pb.getByTestId(`discussion-row-${hash}`).waitFor();
});

it("People at A shows B online, offline while B's core is stopped, and online again", async () => {
  await pa.getByTestId("nav-people").click();
  const row = pa.getByTestId(`person-${b.identity}`);
  await pa.locator(`[data-testid="person-${b.identity}"][data-online="true"]`).waitFor();
  await b.stopCore();
  await pa.locator(`[data-testid="person-${b.identity}"][data-online="false"]`).waitFor();
  await b.startCore();
  await pb.locator('[data-testid="connection-state"][data-state="connected"]').waitFor();
  await b.connect(a);
  await pa.locator(`[data-testid="person-${b.identity}"][data-online="true"]`).waitFor();
  expect(await row.count()).toBe(1);
});
