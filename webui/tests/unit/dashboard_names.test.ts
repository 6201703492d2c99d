// What peers and apps give the dashboard to show, and the cards they hand
// over: names cut to the core's field at a whole character with every
// control and direction character a visible mark, app names that copy this
// program's or the dashboard's found out, and a card whose signature does
// not hold told as changed, wherever the change was made.
import { describe, expect, it } from "vitest";
import { encode } from "../../src/bridge/cbor";
import { cardText, checkCard, readCardText, type Card } from "../../dashboard/src/card";
import { appsOf, contactsOf, identitiesOf, pendingOf, requestsOf } from "../../dashboard/src/data";
import { copiedName, DASHBOARD_NAME, keyFingerprint, NAME_BYTES, PROGRAM_NAME, shown, shownName } from "../../dashboard/src/names";
import { bytes32, certOf, ed25519Sign, fakeSign, remoteIdentity, signerKey } from "./fake_core";

const utf8 = (s: string) => new TextEncoder().encode(s).length;

describe("names shown", () => {
  it("show controls and direction characters as marks, and cut at the field's size on a whole character", () => {
    const cases: [string, unknown, number, string][] = [
      ["plain", "Aino Virtanen", 47, "Aino Virtanen"],
      ["right-to-left override", "Aino\u202egpj.exe", 47, "Aino⟨RLO⟩gpj.exe"],
      ["left-to-right override and its end", "\u202dAB\u202c", 47, "⟨LRO⟩AB⟨PDF⟩"],
      ["isolates", "\u2067x\u2069\u2066\u2068", 47, "⟨RLI⟩x⟨PDI⟩⟨LRI⟩⟨FSI⟩"],
      ["marks of direction", "a\u200eb\u200fc\u061c", 47, "a⟨LRM⟩b⟨RLM⟩c⟨ALM⟩"],
      ["bell, line feed, carriage return, tab, NUL", "a\u0007b\nc\rd\te\u0000", 47, "a⟨BEL⟩b⟨LF⟩c⟨CR⟩d⟨HT⟩e⟨NUL⟩"],
      ["delete and a C1 control", "a\u007fb\u0085", 47, "a⟨DEL⟩b⟨U+0085⟩"],
      ["line and paragraph separators", "a\u2028b\u2029", 47, "a⟨LSEP⟩b⟨PSEP⟩"],
      ["invisible space and byte order mark", "Ost\u200brel\ufeff", 47, "Ost⟨ZWSP⟩rel⟨BOM⟩"],
      ["a lone surrogate", "a\ud800b", 47, "a\ufffdb"],
      ["letters of other scripts stay", "Äiti 李 🙂 عربي", 47, "Äiti 李 🙂 عربي"],
      ["exactly the field", "x".repeat(47), 47, "x".repeat(47)],
      ["one byte over", "x".repeat(48), 47, "x".repeat(47) + "…"],
      ["a two-byte letter across the end", "x".repeat(46) + "ä", 47, "x".repeat(46) + "…"],
      ["an emoji across the end", "x".repeat(45) + "🙂", 47, "x".repeat(45) + "…"],
      ["cut before its marks are counted", "\u202e".repeat(20), 47, "⟨RLO⟩".repeat(15) + "…"],
      ["not a text", 42, 47, ""],
    ];
    for (const [name, input, max, out] of cases) expect(shown(input, max), name).toBe(out);
  });

  it("a name as long as a book is shown as the field holds it", () => {
    const long = "A".repeat(65544);
    const seen = shownName(long);
    expect(seen).toBe("A".repeat(NAME_BYTES) + "…");
    expect(utf8(seen)).toBeLessThan(NAME_BYTES + 4);
  });

  it("every reader of the core's answers shows names so", () => {
    const rlo = "Eve\u202etxt.exe\u0007";
    const safe = "Eve⟨RLO⟩txt.exe⟨BEL⟩";
    expect(identitiesOf([{ uid: bytes32(1), name: rlo, signers: [{ signerId: bytes32(2), name: rlo, fingerprint: "F\n" }], hosts: [{ hostId: bytes32(3), name: rlo }] }])[0]).toMatchObject({
      name: safe,
      signers: [{ name: safe, fingerprint: "F⟨LF⟩" }],
      hosts: [{ name: safe }],
    });
    expect(contactsOf([{ uid: bytes32(1), name: rlo }])[0].name).toBe(safe);
    expect(requestsOf([{ luid: bytes32(1), ruid: bytes32(2), name: rlo, device: rlo, fingerprint: "x" }])[0]).toMatchObject({ name: safe, device: safe });
    // Apps' names hold 31 bytes; what the app gave is kept beside.
    expect(appsOf([{ qsid: bytes32(1), name: "Ostrel\u202e" }])[0]).toMatchObject({ name: "Ostrel⟨RLO⟩", given: "Ostrel\u202e" });
    expect(pendingOf([{ appId: bytes32(1), name: "x".repeat(40), protocols: ["a\nb"] }])[0]).toMatchObject({ name: "x".repeat(31) + "…", protocols: ["a⟨LF⟩b"] });
  });
});

describe("app names that copy this program's or the dashboard's", () => {
  it("are found out however they are spelt", () => {
    const cases: [string, string | undefined][] = [
      ["Ostrel", PROGRAM_NAME],
      ["ostrel", PROGRAM_NAME],
      [" O s t r e l ", PROGRAM_NAME],
      ["0strel", PROGRAM_NAME],
      ["OstreI", PROGRAM_NAME],
      ["Ostrеl", PROGRAM_NAME], // a Cyrillic е
      ["Ｏｓｔｒｅｌ", PROGRAM_NAME], // full-width
      ["Ost\u200brel", PROGRAM_NAME],
      ["Ostrél helper", PROGRAM_NAME],
      ["Quon Dashboard", DASHBOARD_NAME],
      ["QuonDashboard", DASHBOARD_NAME],
      ["Quon Dashb0ard", DASHBOARD_NAME],
      ["Quon-Dashboard\u202e", DASHBOARD_NAME],
      ["Notes", undefined],
      ["Ostrava maps", undefined],
      ["Quon tools", undefined],
    ];
    for (const [name, copies] of cases) expect(copiedName(name), name).toBe(copies);
  });

  it("an app's key is shown as the start of its id in groups", () => {
    expect(keyFingerprint("00112233445566778899aabbccddeeff0011")).toBe("0011 2233 4455 6677 8899 AABB CCDD EEFF");
  });
});

describe("a card's signature", () => {
  const aino = remoteIdentity(80, "Aino");
  const text = cardText(certOf(aino));
  const body = text.slice("quon-card:".length);
  // The card with one character of its text changed at `at`, to another
  // of the alphabet.
  const changed = (at: number) => {
    const c = body[at];
    return "quon-card:" + body.slice(0, at) + (c === "A" ? "B" : "A") + body.slice(at + 1);
  };
  // What a person is told of a text: its problem, or the check's answer.
  const verdict = async (t: string): Promise<string> => {
    const read = readCardText(t);
    return "card" in read ? checkCard(read.card) : read.problem;
  };

  it("holds for a card as it was made", async () => {
    expect(await verdict(text)).toBe("good");
  });

  it("a card with one character changed anywhere is never a good card", async () => {
    const at = { start: 0, "its name": body.length / 4, middle: Math.floor(body.length / 2), signature: body.length - 20, "last character": body.length - 1 };
    for (const [where, i] of Object.entries(at)) {
      const v = await verdict(changed(Math.floor(i)));
      expect(["altered", "damaged", "notCard"], where).toContain(v);
    }
    // The signature itself, and the data, each changed in one byte.
    expect(await verdict(cardText(certOf(aino, (d) => ed25519Sign(aino.signers[0].seed!, d).map((x, i) => (i === 5 ? x ^ 1 : x)))))).toBe("altered");
    expect(await verdict(cardText(certOf({ ...aino, name: "Ainu" }, () => ed25519Sign(aino.signers[0].seed!, encode({ x: 1 })))))).toBe("altered");
  });

  it("does not hold for a signer the card does not list, or a key its id does not name", async () => {
    const other = signerKey(bytes32(3));
    const unlisted = certOf(aino, (d) => ed25519Sign(other.seed, d));
    const read = readCardText(cardText(unlisted));
    if (!("card" in read)) throw new Error("the card should read");
    const swapped: Card = { ...read.card, signatures: read.card.signatures.map((s) => ({ ...s, pubkey: other.pubkey })) };
    expect(await checkCard(swapped)).toBe("altered");
    const nobody: Card = { ...read.card, signatures: read.card.signatures.map((s) => ({ ...s, pubkey: undefined })) };
    expect(await checkCard(nobody)).toBe("altered");
    expect(await verdict(cardText(certOf(aino, fakeSign)))).toBe("altered");
  });

  it("cannot be checked without the page's crypto, and the card is then not used", async () => {
    const read = readCardText(text);
    if (!("card" in read)) throw new Error("the card should read");
    expect(await checkCard(read.card, null)).toBe("unchecked");
  });

  it("a name longer than the core's field is no card a core made, told with the name cut", () => {
    const long = remoteIdentity(81, "A".repeat(65544));
    expect(readCardText(cardText(certOf(long)))).toEqual({ problem: "nameTooLong", name: "A".repeat(47) + "…" });
    const forged = remoteIdentity(82, "Aino\u202eonia");
    const read = readCardText(cardText(certOf(forged)));
    expect("card" in read && read.card.name).toBe("Aino⟨RLO⟩onia");
  });
});
