// Workspaces and people in Chromium against a real backend: a workspace made
// in the composer with its maker as admin and the type's write rules, its
// children added and listed by parent, its rules edited within the schema
// and a refusal shown with the store's text, the always-on list across a
// reload, the public face created then updated, edit and delete; the people
// view; screenshots of each state empty and filled, in both themes and
// languages.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { endAll, launchChromium, startHarnessNode, type Frame, type HarnessNode } from "./harness";
import { connected, pressAsShown, setLook, SHOTS, hexOf } from "./screens";

const WIDE = { width: 1200, height: 800 };

let node: HarnessNode;
let browser: Browser;
let context: BrowserContext;
let page: Page;
let workspace = "";

const ops = (op: string) => node.requests.filter((f: Frame) => f.op === op);
const byId = (id: string) => page.getByTestId(id);

async function looks(name: string): Promise<void> {
  for (const theme of ["light", "dark"] as const) {
    for (const locale of ["en", "fi"] as const) {
      await setLook(page, theme, locale);
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      await page.screenshot({ path: join(SHOTS, `${name}-${theme}-${locale}.png`), animations: "disabled" });
    }
  }
  await setLook(page, "light", "en");
}

// A request of the page's own bridge, for seeding; "hex:…" texts go as bytes.
async function call(op: string, args: unknown[]): Promise<unknown> {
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

// Error toasts stay until dismissed; checked ones are put away.
async function dismissToasts(): Promise<void> {
  while (await byId("toast-dismiss").count()) await byId("toast-dismiss").first().click();
}

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  node = await startHarnessNode();
  browser = await launchChromium();
  ({ context, page } = await node.openPage(browser, "/", "main", { viewport: WIDE }));
  await connected(page);
});

afterAll(() => endAll(() => context?.close(), () => browser?.close(), () => node?.stop()));

describe("workspaces", () => {
  it("a fresh node lists no workspace; the composer asks for a name", async () => {
    await byId("nav-workspaces").click();
    await byId("workspaces-empty").waitFor();
    await looks("view-workspaces-empty");
    await byId("workspace-new").click();
    await byId("workspace-composer").waitFor();
    await byId("field-name").waitFor();
    await looks("modal-WorkspaceComposer-empty");
    await byId("ws-composer-save").click();
    await page.locator(".field-error", { hasText: "The workspace needs a name." }).waitFor();
    expect(ops("document.add").length).toBe(0);
  });

  it("a workspace made in the composer opens its panel, with its maker as admin and its rules", async () => {
    await byId("field-name").fill("Acme <Co>");
    await byId("field-description").fill("We make **anvils**");
    await looks("modal-WorkspaceComposer-filled");
    await byId("ws-composer-save").click();
    await byId("workspace-composer").waitFor({ state: "detached" });
    await byId("workspace-detail").waitFor();
    const add = ops("document.add").find((f) => (f.args as unknown[])[1] === "workspace")!;
    const doc = (add.args as unknown[])[2] as Record<string, unknown>;
    expect(doc).toMatchObject({ name: "Acme <Co>", description: "We make **anvils**", members: [{ role: "admin" }] });
    expect(hexOf((doc.members as { userId: unknown }[])[0].userId)).toBe(node.identity);
    expect(doc.write).toMatchObject({ write: ["uid", { role: "owner" }], members: { allow: { role: "admin" } } });
    // Peer text is text.
    expect(await byId("ws-name").textContent()).toBe("Acme <Co>");
    expect(await byId("ws-description").textContent()).toBe("We make **anvils**");
    workspace = (await page.locator('[data-testid^="workspace-row-"]').first().getAttribute("data-testid"))!.replace("workspace-row-", "");
    expect(ops("workspace.list").every((f) => hexOf((f.args as unknown[])[0]) === node.identity)).toBe(true);
    // What the creator's admin role grants shows; everything is empty.
    for (const id of ["ws-edit", "ws-members", "ws-always-on", "ws-rules", "ws-public", "ws-transfer", "ws-delete", "ws-discussions-empty", "ws-albums-empty"]) await byId(id).waitFor();
    await looks("aside-WorkspaceDetail-empty");
    await looks("view-workspaces-filled");
  });

  it("a discussion and an album added inside are listed by parent; the discussion opens", async () => {
    await byId("ws-new-discussion").fill("Planning");
    await byId("ws-add-discussion").click();
    await page.locator('[data-testid="ws-discussions"] [data-testid^="ws-child-"]', { hasText: "Planning" }).waitFor();
    await byId("ws-new-album").fill("Launch photos");
    await byId("ws-add-album").click();
    await page.locator('[data-testid="ws-albums"] [data-testid^="ws-child-"]', { hasText: "Launch photos" }).waitFor();
    for (const type of ["discussion", "album"]) {
      const made = ops("document.add").find((f) => (f.args as unknown[])[1] === type)!;
      const content = (made.args as unknown[])[2] as Record<string, unknown>;
      expect(hexOf(content.parent)).toBe(workspace);
      expect(Object.keys(content.write as object).length).toBeGreaterThan(0);
    }
    for (const op of ["discussion.list", "album.list", "playlist.list", "presentation.list"]) {
      expect(ops(op).some((f) => hexOf((((f.args as unknown[])[1] ?? {}) as { parent?: unknown }).parent ?? []) === workspace)).toBe(true);
    }
    // Its maker is in it. Joining another discussion inside is an edit of
    // that discussion's members, which its rules leave to its admins: the
    // store's refusal shows.
    const row = page.locator('[data-testid="ws-discussions"] [data-testid^="ws-child-"]', { hasText: "Planning" });
    const hash = (await row.getAttribute("data-testid"))!.replace("ws-child-", "");
    await byId(`ws-leave-${hash}`).waitFor();
    const write = await call("schema.writeRules", ["discussion"]);
    const other = (await call("document.add", [`hex:${node.identity}`, "discussion", { write, name: "Board only", parent: `hex:${workspace}` }])) as string;
    await byId(`ws-join-${other}`).click();
    await page.locator(".toast", { hasText: "Could not join the discussion." }).waitFor();
    await byId("toast-details").first().click();
    expect(await page.locator(".toast-details").first().textContent()).toContain("members");
    await dismissToasts();
    const edit = ops("document.edit").find((f) => hexOf((f.args as unknown[])[1]) === other)!;
    const members = ((edit.args as unknown[])[2] as { $set: { members: { userId: unknown; role: string }[] } }).$set.members;
    expect(members.map((m) => [hexOf(m.userId), m.role])).toEqual([[node.identity, "member"]]);
    await page.locator(`[data-testid="ws-member-${node.identity}"]`).waitFor();
    await looks("aside-WorkspaceDetail-filled");
    await row.click();
    await byId("discussion-title").filter({ hasText: "Planning" }).waitFor();
    await byId("nav-workspaces").click();
    await byId(`workspace-row-${workspace}`).click();
    await byId("workspace-detail").waitFor();
  });

  it("the rules switch a grant off within the schema; the store's refusal shows its text", async () => {
    await byId("ws-rules").click();
    await byId("workspace-rules").waitFor();
    await byId("rule-membersManageDiscussions").waitFor();
    expect(await byId("rule-membersManageDiscussions").isChecked()).toBe(true);
    await looks("modal-WorkspaceRules-filled");
    await byId("rule-membersManageDiscussions").uncheck();
    await byId("rules-save").click();
    await byId("workspace-rules").waitFor({ state: "detached" });
    const edit = ops("document.edit").at(-1)!;
    const write = ((edit.args as unknown[])[2] as { $set: { write: { $child: { discussion: { $create: unknown } } } } }).$set.write;
    expect(write.$child.discussion.$create).toEqual([{ role: "owner" }, { role: "admin" }]);
    await byId("ws-rules").click();
    await byId("rule-membersManageDiscussions").waitFor();
    expect(await byId("rule-membersManageDiscussions").isChecked()).toBe(false);
    await page.keyboard.press("Escape");
    await byId("workspace-rules").waitFor({ state: "detached" });

    // A workspace whose rules only an owner member may rewrite: its admin
    // maker is refused, in the store's words.
    const rules = (await call("schema.writeRules", ["workspace"])) as Record<string, unknown>;
    const locked = (await call("document.add", [`hex:${node.identity}`, "workspace", { write: { ...rules, write: { role: "owner" } }, name: "Locked", members: [{ userId: `hex:${node.identity}`, role: "admin" }] }])) as string;
    await byId(`workspace-row-${locked}`).click();
    await byId("ws-name").filter({ hasText: "Locked" }).waitFor();
    await byId("ws-rules").click();
    await byId("rule-adminsEditDetails").uncheck();
    await byId("rules-save").click();
    await byId("rules-refused").waitFor();
    const refusal = (await byId("rules-refused").textContent()) ?? "";
    expect(refusal.length).toBeGreaterThan(0);
    await page.locator(".toast", { hasText: "Could not save the workspace rules." }).waitFor();
    await looks("modal-WorkspaceRules-refused");
    await dismissToasts();
    await page.keyboard.press("Escape");
    await byId("workspace-rules").waitFor({ state: "detached" });
    await byId(`workspace-row-${workspace}`).click();
    await byId("ws-name").filter({ hasText: "Acme" }).waitFor();
  });

  it("the always-on list keeps this device as its anchor across a reload", async () => {
    const asked = ops("appState.hosts").length;
    await byId("ws-always-on").click();
    await byId("always-on-panel").waitFor();
    await byId("always-on-empty").waitFor();
    // Nothing on screen shows the hosts' answer: the request is waited for.
    await node.waitForRequests(() => ops("appState.hosts").length > asked, "the panel's appState.hosts");
    const hosts = ops("appState.hosts").at(-1)!;
    expect(hexOf((hosts.args as unknown[])[0])).toBe(node.identity);
    const self = (await page.evaluate(() => (window as unknown as { ostrelStore: { state: { self: { hid: string; sid: string } } } }).ostrelStore.state.self)) as { hid: string; sid: string };
    await byId(`always-on-add-${self.hid}`).waitFor();
    await looks("modal-AlwaysOnPanel-empty");
    await byId(`always-on-add-${self.hid}`).click();
    await byId("always-on-anchor").waitFor();
    await looks("modal-AlwaysOnPanel-filled");
    await byId("always-on-save").click();
    await byId("always-on-panel").waitFor({ state: "detached" });
    const edit = ops("document.edit").at(-1)!;
    const value = ((edit.args as unknown[])[2] as { $set: { alwaysOn: { uid: unknown; hid: unknown; sid: unknown }[] } }).$set.alwaysOn;
    expect(value.map((d) => [hexOf(d.uid), hexOf(d.hid), hexOf(d.sid)])).toEqual([[node.identity, self.hid, self.sid]]);

    await page.reload();
    await connected(page);
    await page.evaluate((h) => {
      (window as unknown as { ostrelStore: { update(f: (s: Record<string, unknown>) => void): void } }).ostrelStore.update((s) => {
        s.view = "workspaces";
        s.aside = "aside:WorkspaceDetail";
        s.subject = h;
      });
    }, workspace);
    await byId("ws-always-on").click();
    await byId("always-on-anchor").waitFor();
    expect(await page.locator('[data-testid^="always-on-remove-"]').count()).toBe(1);
    await byId("always-on-remove-0").click();
    await byId("always-on-empty").waitFor();
    await page.keyboard.press("Escape");
    await byId("always-on-panel").waitFor({ state: "detached" });
  });

  it("the public face is created, then updated, with the chosen member and title", async () => {
    await byId(`workspace-row-${workspace}`).click();
    await byId("ws-public").click();
    await byId("workspace-public-composer").waitFor();
    expect(await byId("public-name").inputValue()).toBe("Acme <Co>");
    await looks("modal-WorkspacePublicComposer-empty");
    await byId("public-name").fill("  Acme Public  ");
    await byId(`public-member-on-${node.identity}`).check();
    await byId(`public-member-title-${node.identity}`).fill("Chair");
    await looks("modal-WorkspacePublicComposer-filled");
    await byId("public-publish").click();
    await page.locator('[data-testid="public-outcome"][data-outcome="created"]').waitFor();
    const ensure = ops("workspacePublic.ensure").at(-1)!.args as unknown[];
    expect(hexOf(ensure[1])).toBe(workspace);
    expect(ensure[2]).toMatchObject({ name: "Acme Public", publicMembers: [{ title: "Chair" }] });
    await byId("public-publish").click();
    await page.locator('[data-testid="public-outcome"][data-outcome="updated"]').waitFor();
    expect(await byId("public-outcome").textContent()).toBe("Public profile updated");
    await looks("modal-WorkspacePublicComposer-updated");
    await page.keyboard.press("Escape");
    await byId("workspace-public-composer").waitFor({ state: "detached" });
  });

  it("an Escape pressed as the dialog's work ends closes it", async () => {
    await byId("ws-public").click();
    await byId("workspace-public-composer").waitFor();
    await pressAsShown(page, '[data-testid="public-outcome"]', "Escape");
    await byId("public-publish").click();
    await byId("workspace-public-composer").waitFor({ state: "detached" });
    await byId("workspace-detail").waitFor();
  });

  it("an Escape pressed as a dialog or a side panel appears closes it", async () => {
    const shown: [string, () => Promise<void>][] = [
      ["members-panel", () => byId("ws-members").click()],
      ["workspace-detail", async () => {
        await byId("aside-close").click();
        await byId("workspace-detail").waitFor({ state: "detached" });
        await byId(`workspace-row-${workspace}`).click();
      }],
    ];
    for (const [testId, show] of shown) {
      await pressAsShown(page, `[data-testid="${testId}"]`, "Escape");
      await show();
      await byId(testId).waitFor({ state: "detached" });
    }
    await byId(`workspace-row-${workspace}`).click();
    await byId("workspace-detail").waitFor();
  });

  it("ownership has nobody to go to alone; the members panel manages the workspace", async () => {
    await byId("ws-transfer").click();
    await byId("transfer-ownership").waitFor();
    await byId("transfer-empty").waitFor();
    await looks("modal-TransferOwnership-empty");
    await page.keyboard.press("Escape");
    await byId("transfer-ownership").waitFor({ state: "detached" });
    await byId("ws-members").click();
    await byId("members-panel").waitFor();
    // The panel shows at once and reads its workspace after; an admin's
    // buttons show once that read has answered.
    await byId("members-invite").waitFor();
    expect(ops("document.get").some((f) => hexOf((f.args as unknown[])[0]) === workspace)).toBe(true);
    await byId("members-invite").click();
    await byId("invite-modal").waitFor();
    await page.keyboard.press("Escape");
    await byId("members-panel").waitFor();
    await page.locator('[data-testid="members-panel"] [data-testid="dialog-close"]').click();
    await byId("members-panel").waitFor({ state: "detached" });
  });

  it("edits in the composer, then deletes", async () => {
    await byId("ws-edit").click();
    await byId("workspace-composer").waitFor();
    expect(await byId("field-name").inputValue()).toBe("Acme <Co>");
    await byId("field-name").fill("Acme Works");
    await byId("ws-composer-save").click();
    await byId("workspace-composer").waitFor({ state: "detached" });
    await byId("ws-name").filter({ hasText: "Acme Works" }).waitFor();
    await byId("ws-delete").click();
    await byId("ws-delete-dialog").waitFor();
    await byId("ws-delete-confirm").click();
    await byId("workspace-detail").waitFor({ state: "detached" });
    await byId(`workspace-row-${workspace}`).waitFor({ state: "detached" });
  });
});

describe("people", () => {
  it("lists this device's identity with its profile and no contacts yet", async () => {
    await byId("nav-people").click();
    await byId("people-page").waitFor();
    await byId(`person-${node.identity}`).waitFor();
    await byId("people-no-contacts").waitFor();
    await looks("view-people-empty");
    await byId(`person-${node.identity}`).click();
    await byId("user-card").waitFor();
    await byId("aside-close").click();
    await byId("people-edit-profile").click();
    await byId("profile-edit").waitFor();
    await page.keyboard.press("Escape");
    await byId("profile-edit").waitFor({ state: "detached" });
  });

  it("the app map holds the eight states, each reached", async () => {
    const served = (await page.evaluate(() => fetch("/app-map.json").then((r) => r.json()))) as { states: { id: string }[]; orphans: string[] };
    const eight = ["view:workspaces", "aside:WorkspaceDetail", "modal:WorkspaceComposer", "modal:TransferOwnership", "modal:AlwaysOnPanel", "modal:WorkspaceRules", "modal:WorkspacePublicComposer", "view:people"];
    for (const id of eight) expect(served.states.map((s) => s.id)).toContain(id);
    for (const id of eight) expect(served.orphans ?? []).not.toContain(id);
  });
});
