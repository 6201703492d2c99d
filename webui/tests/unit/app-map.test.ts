import { describe, expect, it } from "vitest";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { buildAppMap } from "../../scripts/app-map.mjs";

const webui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const map = buildAppMap({ srcDir: path.join(webui, "tests/fixtures/app-map"), baseDir: webui, appName: "Fixture" });
const state = (id: string) => map.states.find((s: { id: string }) => s.id === id);
const action = (stateId: string, id: string | null, element?: string) =>
  state(stateId).actions.find((a: { id: string | null; element: string }) => a.id === id && (!element || a.element === element));

describe("app map", () => {
  it("lists the states of the table in order, with their kinds and top components", () => {
    expect(map.app).toBe("Fixture");
    expect(map.states.map((s: { id: string; kind: string; root: string }) => [s.id, s.kind, s.root])).toEqual([
      ["shell", "shell", "App"],
      ["view:inbox", "view", "InboxPage"],
      ["modal:Compose", "modal", "Compose"],
      ["aside:Details", "aside", "Details"],
      ["view:lost", "view", "LostPage"],
    ]);
    expect(map.orphans).toEqual(["view:lost"]);
  });

  it("describes each action: id and its source, label, element, presence, guards, opens, via and place", () => {
    const file = "tests/fixtures/app-map/InboxPage.tsx";
    const cases = [
      {
        state: "shell", id: "nav-inbox",
        want: { idSource: "testid", label: "Inbox", element: "button", presence: "static", guards: [], opens: [{ kind: "view", target: "inbox" }], via: ["App"], at: { file: "tests/fixtures/app-map/App.tsx", line: 4 } },
      },
      {
        state: "view:inbox", id: "inbox-busy",
        want: { idSource: "testid", label: "Loading", element: "span", presence: "conditional", guards: [{ kind: "if", cond: "busy", happy: true, at: { file, line: 8 } }], opens: [] },
      },
      {
        state: "view:inbox", id: "compose",
        want: { idSource: "action", label: "Write", element: "button", presence: "conditional", guards: [{ kind: "if", cond: "busy", happy: false, at: { file, line: 8 } }], opens: [{ kind: "modal", target: "Compose" }] },
      },
      {
        state: "view:inbox", id: "row-${item.id}",
        want: { idSource: "testid", element: "div", presence: "per item", guards: [{ kind: "each", cond: "items", name: "item", at: { file, line: 9 } }], opens: [{ kind: "aside", target: "Details" }], via: ["InboxPage", "Row"], at: { file, line: 2 } },
      },
      { state: "view:inbox", id: null, want: { idSource: "none", label: "Search", element: "input", presence: "static" } },
      {
        state: "modal:Compose", id: "compose-body",
        want: { element: "textarea", presence: "conditional", guards: [{ kind: "case", cond: "mode", name: '"reply"', at: { file: "tests/fixtures/app-map/Compose.tsx", line: 3 } }] },
      },
      { state: "modal:Compose", id: null, want: { element: "button", label: "Send", presence: "static" } },
      { state: "aside:Details", id: "details-avatar", want: { element: "img", label: "Avatar", presence: "static" } },
    ];
    for (const c of cases) {
      expect(action(c.state, c.id), `${c.state} ${c.id}`).toMatchObject(c.want);
    }
    expect(state("view:lost").actions).toEqual([]);
  });

  it("records transitions from actions and from states shown inside others", () => {
    expect(state("shell").leadsTo).toEqual([
      { to: "view:inbox", by: "nav-inbox", guards: [] },
      { to: "view:inbox", by: null, guards: [{ kind: "if", cond: 'route === "inbox"', at: { file: "tests/fixtures/app-map/App.tsx", line: 5 } }] },
    ]);
    expect(state("view:inbox").leadsTo.map((l: { to: string; by: string | null }) => [l.to, l.by])).toEqual([
      ["modal:Compose", "compose"],
      ["aside:Details", "row-${item.id}"],
    ]);
  });
});
