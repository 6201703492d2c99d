// The dashboard's logic without a page: reading cards and join codes, the
// names a joining device is offered, the join window's clock, the
// reactions to the core's signals, the list of
// sent requests, QR codes drawn and read back, and the link to the window's
// server against a fake core that answers as the core does.
import { afterEach, describe, expect, it, vi } from "vitest";
import { encode } from "../../src/bridge/cbor";
import { Hash } from "../../src/bridge/hash";
import { cardFileName, cardText, contactCard, fromBase64Url, isJoinCode, joinMeta, joinText, messageMeta, messageOf, messageTooLong, normaliseCode, readCardFile, readCardText, toBase64Url } from "../../dashboard/src/card";
import { connect, othersWaiting, quon } from "../../dashboard/src/client";
import { clock, deadlineOf, secondsLeft, spacedCode } from "../../dashboard/src/countdown";
import { identitiesOf, type Identity } from "../../dashboard/src/data";
import { cardDeviceNames, cutName, deviceNameTooLong, nameTaken, proposeDeviceName } from "../../dashboard/src/device_name";
import { decisionKey, predates } from "../../dashboard/src/hooks";
import { charsOver, nameTooLong, NAME_MAX_BYTES } from "../../dashboard/src/limits";
import { forgetOldSent, joiningName, OLD_SENT_KEY, sentOf, standInListed, standInMade, standIns } from "../../dashboard/src/outgoing";
import { qrPath, readQr } from "../../dashboard/src/qr";
import { isRelayAddress } from "../../dashboard/src/Settings";
import { applySignal, DashStore, initialDashState } from "../../dashboard/src/state";
import { bytes32, certOf, CoreShim, fakeSign, hex, remoteIdentity } from "./fake_core";
import { settle } from "./fake_shim";

const alice = remoteIdentity(10, "Alice");
const aliceCard = certOf(alice);

describe("cards", () => {
  it("base64url round-trips every length and reads the standard alphabet too", () => {
    for (let n = 0; n < 8; n++) {
      const b = new Uint8Array(n).map((_, i) => (i * 97 + 250) & 0xff);
      expect(fromBase64Url(toBase64Url(b))).toEqual(b);
    }
    expect(fromBase64Url("+/8=")).toEqual(fromBase64Url("-_8"));
    expect(fromBase64Url("A")).toBeUndefined();
    // A last character changed in the bits no byte holds: no encoder
    // writes it, so a card ending so was changed.
    expect(fromBase64Url("AA")).toEqual(new Uint8Array([0]));
    expect(fromBase64Url("AB")).toBeUndefined();
    expect(fromBase64Url("AAE")).toEqual(new Uint8Array([0, 1]));
    expect(fromBase64Url("AAF")).toBeUndefined();
    expect(fromBase64Url("AA*A")).toBeUndefined();
  });

  it("reads a card back as the identity it names, wrapped over lines or not", () => {
    const text = cardText(aliceCard);
    expect(text.startsWith("quon-card:")).toBe(true);
    const wrapped = text.replace(/(.{40})/g, "$1\n  ");
    for (const t of [text, wrapped, `  ${text}\n`]) {
      const read = readCardText(t);
      expect("card" in read && read.card).toMatchObject({ uid: hex(alice.uid), name: "Alice", device: "Alice's laptop", bytes: aliceCard });
    }
  });

  it("says what is wrong with text that is no usable card", () => {
    const text = cardText(aliceCard);
    const notCert = cardText(encode({ hello: 1 }));
    const noSigners = cardText(encode({ data: encode({ uid: alice.uid, name: "A", signers: [] }), signatures: [] }));
    const unsigned = cardText(encode({ data: encode({ uid: alice.uid, name: "A", signers: [{ pubkey: bytes32(1) }], hosts: [] }), signatures: [] }));
    const noAddress = cardText(certOf(remoteIdentity(20, "Bob", [])));
    const cases: [string, string, string][] = [
      ["empty", "  \n ", "empty"],
      ["other text", "hello there", "notCard"],
      ["a bare base64 without the prefix", text.slice("quon-card:".length), "notCard"],
      ["cut short", text.slice(0, text.length - 30), "damaged"],
      ["cut to one character too many", text.slice(0, 12), "damaged"],
      ["a character outside the alphabet", text.slice(0, 40) + "*" + text.slice(41), "damaged"],
      ["CBOR of something else", notCert, "notCard"],
      ["an identity without signers", noSigners, "notCard"],
      ["a certificate without a signature", unsigned, "damaged"],
      ["no way to reach the device", noAddress, "noAddress"],
      ["a join text with five digits", `quon-join:12345:${text.slice(10)}`, "joinCode"],
      ["a join text with a letter", `quon-join:12a456:${text.slice(10)}`, "joinCode"],
      ["a join text without its card", "quon-join:123456", "damaged"],
    ];
    for (const [name, input, problem] of cases) expect(readCardText(input), name).toEqual({ problem });
  });

  it("refuses one's own card as a contact, and takes the code from a join text", () => {
    const read = readCardText(cardText(aliceCard));
    expect(contactCard(read, [hex(bytes32(1)), hex(alice.uid)])).toEqual({ problem: "own" });
    expect(contactCard(read, [hex(bytes32(1))])).toBe(read);
    const join = readCardText(joinText(aliceCard, "004711"));
    expect("card" in join && join.card.code).toBe("004711");
    expect("card" in join && join.card.uid).toBe(hex(alice.uid));
  });

  it("reads a card file as text or as the certificate's own bytes", () => {
    const text = cardText(aliceCard);
    for (const file of [new TextEncoder().encode(text + "\n"), aliceCard]) {
      const read = readCardFile(file);
      expect("card" in read && read.card.uid).toBe(hex(alice.uid));
    }
    expect(readCardFile(new Uint8Array())).toEqual({ problem: "empty" });
    expect(readCardFile(new TextEncoder().encode("%PDF-1.4"))).toEqual({ problem: "damaged" });
  });

  it("names the card file after the identity, without characters a file name cannot hold", () => {
    expect(cardFileName("Aino Virtanen")).toBe("Aino Virtanen.quoncard");
    expect(cardFileName('a/b:c*"d')).toBe("a b c d.quoncard");
    expect(cardFileName(" / ")).toBe("card.quoncard");
  });

  it("join codes are six digits once spaces and dashes are dropped; the meta says so", () => {
    const cases: [string, boolean][] = [["004711", true], ["004 711", true], ["004-711", true], ["00471", false], ["0047111", false], ["00471a", false], ["", false], ["٠١٢٣٤٥", false]];
    for (const [text, ok] of cases) expect(isJoinCode(normaliseCode(text)), text).toBe(ok);
    expect(joinMeta("004711")).toEqual(encode({ type: "join-identity", code: "004711" }));
  });

  it("a message goes as the request's meta, within what the certificate carries", () => {
    expect(messageMeta("   ")).toBeUndefined();
    const meta = messageMeta(" Hi, it's Aino ")!;
    expect(messageOf(meta)).toBe("Hi, it's Aino");
    expect(messageOf(encode({ type: "join-identity", code: "1" }))).toBeUndefined();
    expect(messageOf(new Uint8Array([0xff]))).toBeUndefined();
    expect(messageTooLong("ä".repeat(100))).toBe(false);
    expect(messageTooLong("ä".repeat(101))).toBe(true);
    expect(messageMeta("ä".repeat(100))!.length).toBeLessThanOrEqual(256);
  });
});

describe("a joining device's name", () => {
  const numbered = (n: number) => `Aino’s device ${n}`;
  it("keeps its own name when none of the identity's devices goes by it, else offers a numbered one they do not", () => {
    const cases: [string, string, string[], string][] = [
      ["own name, free", "laptop", ["vm"], "laptop"],
      ["own name taken", "vm", ["vm"], "Aino’s device 2"],
      ["taken in another case and spacing", " VM ", ["vm"], "Aino’s device 2"],
      ["no own name", "", ["vm"], "Aino’s device 2"],
      ["a number taken too", "vm", ["vm", "Aino’s device 3"], "Aino’s device 4"],
      ["no devices named", "", [], "Aino’s device 2"],
      ["own name too long", "x".repeat(48), ["vm"], "Aino’s device 2"],
    ];
    for (const [what, current, taken, want] of cases) expect(proposeDeviceName(current, taken, numbered), what).toBe(want);
    // Every numbered name taken: nothing offered, the person names it.
    expect(proposeDeviceName("vm", ["vm", "d"], () => "d")).toBe("");
  });

  it("is cut between characters at what the core keeps, and a taken name is found in any case", () => {
    expect(cutName("ä".repeat(30))).toBe("ä".repeat(23));
    expect(new TextEncoder().encode(cutName("ä".repeat(30))).length).toBeLessThanOrEqual(47);
    expect(cutName("Aino Virtanen-Korhonen", 8)).toBe("Aino Vir");
    expect(deviceNameTooLong("a".repeat(47))).toBe(false);
    expect(deviceNameTooLong("ä".repeat(24))).toBe(true);
    expect(nameTaken("aino's LAPTOP", ["Aino's laptop"])).toBe(true);
    expect(nameTaken("Aino's desktop", ["Aino's laptop"])).toBe(false);
  });

  it("reads the names of the devices a card's identity lists; nothing from what is no certificate", () => {
    const two = { ...alice, hosts: [...alice.hosts, { hostId: bytes32(99), name: "Alice's phone", transports: [] }, { hostId: bytes32(98), name: "", transports: [] }] };
    expect(cardDeviceNames(certOf(two))).toEqual(["Alice's laptop", "Alice's phone"]);
    expect(cardDeviceNames(new Uint8Array([1, 2, 3]))).toEqual([]);
    expect(cardDeviceNames(encode({ data: encode({ uid: bytes32(1) }) }))).toEqual([]);
  });
});

describe("names and messages held in bytes", () => {
  it("are counted in characters: how many must go for the text to fit", () => {
    const cases: [string, string, number][] = [
      ["plain, exactly the limit", "a".repeat(NAME_MAX_BYTES), 0],
      ["plain, one over", "a".repeat(NAME_MAX_BYTES + 1), 1],
      ["spaces around are not counted", `  ${"a".repeat(NAME_MAX_BYTES)}  `, 0],
      // Two bytes each: 23 fit (46 bytes), the 24th does not.
      ["ä in two bytes each, fitting", "ä".repeat(23), 0],
      ["ä in two bytes each, one over", "ä".repeat(24), 1],
      ["a short name that fits in characters but not in bytes", "Äänekoski Öljynporauslauttaelämä Äiti", 0],
      ["thirty ä's: fewer characters than the limit, still too long", "ä".repeat(30), 7],
      // An emoji of several code points is one character a person sees.
      ["a family emoji goes whole", "a".repeat(40) + "👩‍👩‍👧", 1],
    ];
    for (const [what, text, over] of cases) expect(charsOver(text, NAME_MAX_BYTES), what).toBe(over);
    expect(new TextEncoder().encode("Äänekoski Öljynporauslauttaelämä Äiti").length).toBeLessThanOrEqual(NAME_MAX_BYTES);
  });

  it("say so in characters, and why a name of letters such as ä is full sooner", () => {
    expect(nameTooLong("Aino")).toBeUndefined();
    expect(nameTooLong("a".repeat(50))).toBe("The name is too long: take away 3 characters.");
    expect(nameTooLong("ä".repeat(24))).toBe("The name is too long: take away 1 character. Letters such as ä or é take more room than plain ones.");
    expect(nameTooLong("a".repeat(50))).not.toMatch(/byte/);
  });
});

describe("decisions made in the dashboard", () => {
  it("show at once, whatever the answers read before the core confirmed them say; the core's word after", () => {
    const store = new DashStore();
    const key = decisionKey.app("aa");
    const before = store.startRead();
    const settle = store.deciding(key);
    // Deciding: every answer, even one read meanwhile, is taken as decided.
    const meanwhile = store.startRead();
    expect(predates(store.state.decided, before, key)).toBe(true);
    expect(predates(store.state.decided, meanwhile, key)).toBe(true);
    settle(true);
    // Confirmed: answers to reads started since are the core's word.
    const after = store.startRead();
    expect(predates(store.state.decided, meanwhile, key)).toBe(true);
    expect(predates(store.state.decided, after, key)).toBe(false);
    expect(predates(store.state.decided, after, decisionKey.app("bb"))).toBe(false);
  });

  it("a signal that changes nothing the screens read tells them nothing; one that does tells them once", () => {
    const store = new DashStore();
    let heard = 0;
    store.subscribe(() => heard++);
    for (const name of ["document.changed", "peer.online", "core.something"]) store.signal(name, []);
    store.update(() => {});
    expect(heard).toBe(0);
    store.signal("app", []);
    expect(heard).toBe(1);
    expect(store.state.versions.apps).toBe(1);
  });

  it("refused by the core, show the item as it was", () => {
    const store = new DashStore();
    const key = decisionKey.accept("aa", "bb");
    const read = store.startRead();
    const settle = store.deciding(key);
    expect(predates(store.state.decided, read, key)).toBe(true);
    settle(false);
    expect(predates(store.state.decided, read, key)).toBe(false);
  });
});

describe("the join window's clock", () => {
  it("counts down from the window's length, never below zero", () => {
    const d = deadlineOf(600, 1_000_000);
    const cases: [number, number, string][] = [[1_000_000, 600, "10:00"], [1_000_001, 600, "10:00"], [1_000_000 + 595_600, 4, "0:04"], [d - 400, 0, "0:00"], [d, 0, "0:00"], [d + 60_000, 0, "0:00"]];
    for (const [now, left, shown] of cases) {
      expect(secondsLeft(d, now)).toBe(left);
      expect(clock(secondsLeft(d, now))).toBe(shown);
    }
    expect(clock(3600)).toBe("60:00");
    expect(spacedCode("004711")).toBe("004 711");
  });
});

describe("signals", () => {
  it("each bumps the data it changes, questions are kept once, outcomes are announced", () => {
    const cases: [string, unknown, Partial<Record<string, number>>, string | undefined][] = [
      ["app", undefined, { apps: 1 }, undefined],
      ["app.pending", undefined, { apps: 1 }, undefined],
      ["identity", undefined, { identities: 1 }, undefined],
      ["contactRequest", undefined, { requests: 1 }, undefined],
      ["contactRequestAccepted", undefined, { identities: 1, requests: 1 }, "contactRequestAccepted"],
      ["contactRequest.declined", undefined, { requests: 1 }, "contactRequest.declined"],
      ["contactRequest.rejected", undefined, { requests: 1 }, "contactRequest.rejected"],
      ["joinMode.locked", undefined, { identities: 1 }, "joinMode.locked"],
      ["nearby", undefined, { network: 1 }, undefined],
      ["document.changed", undefined, {}, undefined],
    ];
    for (const [name, data, bumped, outcome] of cases) {
      const s = initialDashState();
      expect(applySignal(s, name, data), name).toBe(outcome);
      expect(s.versions, name).toEqual({ identities: 0, apps: 0, requests: 0, network: 0, ...bumped });
    }
    const s = initialDashState();
    const request = { id: 3, appId: new Hash(bytes32(5)), requestType: "identity", appName: "Ostrel\u202e" };
    applySignal(s, "admin.request", request);
    applySignal(s, "admin.request", request);
    applySignal(s, "admin.request", { appName: "no id" });
    // The program's link answers the core's verify questions itself: one
    // that reached the page anyway asks the person nothing.
    const before = JSON.stringify(s);
    applySignal(s, "identity.verify.request", { id: 1, uid: new Hash(bytes32(6)), signerId: new Hash(bytes32(7)) });
    expect(JSON.stringify(s)).toBe(before);
    // The app's words are shown safe; what it gave stays for the decisions.
    expect(s.adminRequests).toEqual([{ id: 3, appId: hex(bytes32(5)), requestType: "identity", requestKind: "identity", appName: "Ostrel⟨RLO⟩", given: "Ostrel\u202e", access: undefined }]);
  });

  it("the link's standing: a reason kept, an unknown state ignored, approval reads everything again", () => {
    const s = initialDashState();
    applySignal(s, "dashboard.link", { state: "pending", reason: "quarantined" });
    expect(s.link).toEqual({ state: "pending", reason: "quarantined" });
    applySignal(s, "dashboard.link", { state: "linked" });
    expect(s.link.state).toBe("pending");
    applySignal(s, "dashboard.link", { state: "approved" });
    expect(s.versions).toEqual({ identities: 1, apps: 1, requests: 1, network: 1 });
    applySignal(s, "dashboard.link", { state: "approved" });
    expect(s.versions.apps).toBe(1);
  });
});

describe("sent requests", () => {
  it("are the core's list: each read with its state, a name made safe, anything unreadable left out", () => {
    const row = (ruid: number, status: string, kind = "contact", name = `p${ruid}`) => ({ luid: bytes32(1), ruid: bytes32(ruid), name, kind, status, created: 5, updated: 6 });
    const list = sentOf([row(2, "sent"), row(3, "waiting", "join"), row(4, "declined"), row(5, "rejected", "join"), row(6, "expired"), row(7, "accepted"), { luid: bytes32(1), status: "sent" }, "x", row(8, "sent", "contact", "Bob\u0007\nX")]);
    expect(list.map((e) => [e.name, e.kind, e.state])).toEqual([
      ["p2", "contact", "sent"],
      ["p3", "join", "waiting"],
      ["p4", "contact", "declined"],
      ["p5", "join", "rejected"],
      ["p6", "contact", "expired"],
      ["Bob⟨BEL⟩⟨LF⟩X", "contact", "sent"],
    ]);
    // The stand-ins: joins still under way.
    expect([...standIns(list)]).toEqual([hex(bytes32(1))]);
    expect(standIns(sentOf([row(5, "rejected", "join")])).size).toBe(0);
    expect(standIns(undefined).size).toBe(0);
    // The joined identity's name: the core's once it lists the request,
    // this page's memory before that, nothing once neither holds it.
    expect(joiningName(list, hex(bytes32(1)))).toBe("p3");
    standInMade(hex(bytes32(9)), "Aino");
    expect(standIns(undefined).has(hex(bytes32(9)))).toBe(true);
    expect(joiningName(undefined, hex(bytes32(9)))).toBe("Aino");
    standInListed(hex(bytes32(9)));
    expect(joiningName(undefined, hex(bytes32(9)))).toBe("");
    expect(standIns(undefined).size).toBe(0);
  });

  it("an old list in the window's storage is removed, never read", () => {
    const kept = new Map([[OLD_SENT_KEY, "[]"], ["ostrel.theme", "dark"]]);
    forgetOldSent({ removeItem: (k: string) => void kept.delete(k) });
    expect([...kept.keys()]).toEqual(["ostrel.theme"]);
    forgetOldSent({
      removeItem: () => {
        throw new Error("storage locked");
      },
    });
  });
});

describe("QR codes", () => {
  // The modules drawn into RGBA pixels, `scale` pixels each.
  function pixels(text: string, scale: number) {
    const { size, path } = qrPath(text);
    const w = size * scale;
    const data = new Uint8ClampedArray(w * w * 4).fill(255);
    for (const m of path.matchAll(/M(\d+) (\d+)/g)) {
      const [x, y] = [Number(m[1]), Number(m[2])];
      for (let dy = 0; dy < scale; dy++)
        for (let dx = 0; dx < scale; dx++) {
          const at = ((y * scale + dy) * w + x * scale + dx) * 4;
          data[at] = data[at + 1] = data[at + 2] = 0;
        }
    }
    return { data, w };
  }

  it("a card's QR code reads back as the card, and a join code's too", () => {
    for (const text of [cardText(aliceCard), joinText(aliceCard, "004711")]) {
      const { data, w } = pixels(text, 3);
      expect(readQr(data, w, w)).toBe(text);
    }
  });

  it("an image without a code reads as nothing", () => {
    expect(readQr(new Uint8ClampedArray(64 * 64 * 4).fill(255), 64, 64)).toBeUndefined();
  });
});

describe("relay addresses", () => {
  it("are four numbers and a port", () => {
    const cases: [string, boolean][] = [["203.0.113.5:4000", true], [" 10.0.0.1:1 ", true], ["256.0.0.1:4000", false], ["1.2.3.4:0", false], ["1.2.3.4:65536", false], ["relay.example:4000", false], ["1.2.3.4", false]];
    for (const [text, ok] of cases) expect(isRelayAddress(text), text).toBe(ok);
  });
});

describe("the link to the dashboard window's server", () => {
  afterEach(() => vi.restoreAllMocks());

  async function linked(state = "approved") {
    const shim = new CoreShim();
    shim.core.link = { state };
    shim.core.adminRequests = [{ id: 1, appId: bytes32(5), requestType: "identity", appName: "Ostrel" }];
    const store = new DashStore();
    await connect(shim, store);
    await vi.waitFor(() => expect(store.state.link.state).toBe(state));
    await settle();
    return { shim, store };
  }

  it("attaches its channel, subscribes, reads its standing and the questions already waiting", async () => {
    const { shim, store } = await linked();
    expect(shim.invocations[0]).toEqual({ command: "rpc_init", args: { channel: 7 }, headers: undefined });
    expect(shim.ops()).toEqual(["signals", "dashboard.status", "quon"]);
    expect(shim.frames[2].args).toEqual(["admin.requests", []]);
    expect(store.state.ready).toBe(true);
    expect(store.state.adminRequests.map((r) => r.requestType)).toEqual(["identity"]);
  });

  it("signals on the stream reach the store; the link's own changes its standing", async () => {
    const { shim, store } = await linked();
    const outcomes: string[] = [];
    store.outcomes.addEventListener("contactRequest.pending", (e) => outcomes.push(e.type));
    shim.signal("identity");
    shim.signal("contactRequest.pending");
    shim.signal("dashboard.link", { state: "denied", reason: "denied by the user" });
    expect(store.state.versions.identities).toBe(2);
    expect(outcomes).toEqual(["contactRequest.pending"]);
    expect(store.state.link).toEqual({ state: "denied", reason: "denied by the user" });
  });

  it("a waiting link asks for no questions until it is approved", async () => {
    const { shim, store } = await linked("pending");
    expect(shim.ops()).toEqual(["signals", "dashboard.status"]);
    shim.core.link = { state: "approved" };
    shim.signal("dashboard.link", { state: "approved" });
    await vi.waitFor(() => expect(store.state.adminRequests).toHaveLength(1));
    expect(shim.frames.at(-1)!.args).toEqual(["admin.requests", []]);
  });

  it("something waits for the person while a question, a request or an app asking in waits, or the core cannot say", async () => {
    const { shim, store } = await linked();
    expect(await othersWaiting(store)).toBe(true); // the app's question
    store.answered("admin", 1);
    expect(await othersWaiting(store)).toBe(false);
    shim.core.requests.push({ luid: bytes32(1), ruid: bytes32(40), name: "Carl", kind: "contact", status: "declined", fingerprint: "", device: "" });
    expect(await othersWaiting(store)).toBe(false);
    shim.core.requests.push({ luid: bytes32(1), ruid: bytes32(50), name: "Dora", kind: "contact", status: "pending", fingerprint: "", device: "" });
    expect(await othersWaiting(store)).toBe(true);
    shim.core.requests = [];
    shim.core.pending.push({ appId: bytes32(6), name: "Notes", protocols: [], admin: false });
    expect(await othersWaiting(store)).toBe(true);
    shim.core.pending = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    shim.core.link = { state: "pending" };
    expect(await othersWaiting(store)).toBe(true);
  });

  it("quon carries [operation, args] with ids as bytes; the core's data and refusals come back unchanged", async () => {
    const { shim } = await linked();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const uid = new Hash(bytes32(1));
    const made = await quon("identity.create", ["Aino"]);
    expect(made[0]).toBeUndefined();
    expect((made[1] as { uid: unknown }).uid).toBeInstanceOf(Hash);
    expect(await quon("identity.remove", [uid])).toEqual([{ code: 404, msg: "Identity not found" }, { code: 404, msg: "Identity not found" }]);
    expect(shim.frames.at(-1)!.args).toEqual(["identity.remove", [bytes32(1)]]);
    const bad = certOf(alice, (d) => fakeSign(d.map((x) => x ^ 1)));
    expect((await quon("identity.contact.request.send", [uid, bad]))[0]).toEqual({ code: 351, msg: "Cert signature does not verify." });
    expect(shim.core.sent).toEqual([]);
    shim.core.link = { state: "pending" };
    expect((await quon("app.list", []))[0]).toEqual({ code: 409, msg: "the dashboard is not linked to the core" });
  });
});

describe("texts the dashboard builds from a state's name", () => {
  it("exist in English and Finnish for every state", async () => {
    const { CATALOGUES } = await import("../../src/i18n/catalogues");
    const families: [string, string[]][] = [
      ["dashboard.card.problem", ["empty", "notCard", "damaged", "noAddress", "own", "joinCode", "altered", "nameTooLong", "unchecked"]],
      ["dashboard.link.state", ["connecting", "approved", "pending", "denied"]],
      ["dashboard.nav", ["people", "apps", "settings"]],
      ["dashboard.lead", ["people", "apps", "settings"]],
      ["dashboard.sent.state", ["sent", "waiting", "declined", "rejected", "expired"]],
      ["dashboard.settings.dhtState", ["uninit", "starting", "bootstrapping", "ready", "error"]],
    ];
    for (const [family, names] of families)
      for (const name of names) {
        expect(CATALOGUES.en[`${family}.${name}`], `${family}.${name}`).toBeTruthy();
        expect(CATALOGUES.fi[`${family}.${name}`], `${family}.${name}`).toBeTruthy();
      }
  });
});
