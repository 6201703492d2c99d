// A toast raised from a catalogue message shows in the language of the
// moment: switching the language after it was raised changes its text and
// title, while a text given as it stands (a name, a server's text) stays.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n } from "../../src/i18n";
import { currentToasts, dismissToast, msg, showToast, shown } from "../../src/ui/toast";

const memory = () => {
  const kept = new Map<string, string>();
  return { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
};

describe("toast language", () => {
  const store = memory();
  beforeEach(() => {
    vi.stubGlobal("document", { documentElement: {} });
    i18n.set("en", store);
  });
  afterEach(() => {
    for (const toast of currentToasts()) dismissToast(toast.id);
    vi.unstubAllGlobals();
  });

  it("translates a keyed toast when shown, so a later language switch reaches it; a plain text stays", () => {
    const keyed = showToast({ kind: "error", title: msg("common.done"), text: msg("invite.modal.sent", { count: 2 }) });
    const plain = showToast({ kind: "error", text: "403 not a member", details: "workspace.get" });
    const find = (id: number) => currentToasts().find((toast) => toast.id === id)!;
    const seen = () => [shown(find(keyed).title!), shown(find(keyed).text), shown(find(plain).text)];

    expect(seen()).toEqual(["Done", "2 invitations sent", "403 not a member"]);
    i18n.set("fi", store);
    expect(seen()).toEqual(["Valmis", "2 kutsua lähetetty", "403 not a member"]);
    i18n.set("en", store);
    expect(seen()).toEqual(["Done", "2 invitations sent", "403 not a member"]);
  });
});
