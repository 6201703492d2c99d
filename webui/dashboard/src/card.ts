// A card is an identity's signed certificate as one line of text a person
// can copy, save as a file or show as a QR code: "quon-card:" and the
// certificate's bytes in base64url. The join form adds the join code, so a
// new device scanning one QR code gets both: "quon-join:123456:" and the
// same bytes. Reading a card checks its shape; `checkCard` then checks
// its signature in the page, so that a changed card is told before its
// name is shown as the card's (the core checks it again when it is used).
import { decode, encode } from "../../src/bridge/cbor";
import { toHex } from "../../src/bridge/hash";
import { MESSAGE_BYTES, NAME_BYTES, shown, shownName } from "./names";

export const CARD_PREFIX = "quon-card:";
export const JOIN_PREFIX = "quon-join:";
export const CARD_FILE_EXTENSION = "quoncard";

// Why a text is not a card a person can use here.
export type CardProblem =
  | "empty" // nothing given
  | "notCard" // no card prefix, or not the certificate of an identity
  | "damaged" // cut short or changed so that it no longer reads
  | "noAddress" // the card names no way to reach its device
  | "own" // a card of an identity this device holds
  | "joinCode" // a join text whose code is not six digits
  | "nameTooLong"; // a name longer than the core's field: no core made it

export interface Card {
  // The certificate as the core takes it.
  bytes: Uint8Array;
  uid: string;
  // The name as it may be shown (names.ts).
  name: string;
  // Signer fingerprints, as the core shows them, are the core's; the
  // signer ids are enough to tell cards apart.
  signerIds: string[];
  device?: string;
  // The join code carried by a join text.
  code?: string;
  // What its signatures say: each "sign" is the Ed25519 signature of
  // `data` by the signer whose public key's SHA-256 is its "uid".
  signatures: CardSignature[];
}

export interface CardSignature {
  data: Uint8Array;
  signerId: Uint8Array;
  // The public key the card's own signer list gives for that id, if any.
  pubkey?: Uint8Array;
  sign: Uint8Array;
}

// A problem, and the name it concerns as it may be shown.
export type CardRead = { card: Card } | { problem: CardProblem; name?: string };

const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

export function toBase64Url(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const chars = i + 2 < bytes.length ? 4 : i + 1 < bytes.length ? 3 : 2;
    for (let c = 0; c < chars; c++) out += B64[(n >> (18 - 6 * c)) & 63];
  }
  return out;
}

// Undefined for a character outside the alphabet or a length no encoding
// gives (one character left over). Standard base64 ("+/" and padding) is
// read too: a card may pass through tools that rewrite it.
export function fromBase64Url(text: string): Uint8Array | undefined {
  const clean = text.replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");
  if (clean.length % 4 === 1) return undefined;
  const out = new Uint8Array(Math.floor((clean.length * 3) / 4));
  let bits = 0;
  let value = 0;
  let at = 0;
  for (const ch of clean) {
    const v = B64.indexOf(ch);
    if (v < 0) return undefined;
    value = (value << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = (value >> bits) & 0xff;
      value &= (1 << bits) - 1;
    }
  }
  // The last character's spare bits are zero in every encoding: a card
  // whose last character was changed there is a changed card too.
  if (value !== 0) return undefined;
  return out;
}

export function cardText(cert: Uint8Array): string {
  return CARD_PREFIX + toBase64Url(cert);
}

export function joinText(cert: Uint8Array, code: string): string {
  return `${JOIN_PREFIX}${code}:${toBase64Url(cert)}`;
}

export function cardFileName(name: string): string {
  const base = name.replace(/[\\/:*?"<>|\u0000-\u001f]+/g, " ").trim() || "card";
  return `${base}.${CARD_FILE_EXTENSION}`;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v) && !(v instanceof Uint8Array);
const bytesOf = (v: unknown, n?: number) => (v instanceof Uint8Array && (n === undefined || v.length === n) ? v : undefined);

// The certificate's own reading: {data: export document, meta, signatures:
// [{uid: signer id, sign}]}, the document naming its identity, a signer
// and a first host that can be reached.
function readCertificate(bytes: Uint8Array): CardRead {
  let cert: unknown;
  try {
    cert = decode(bytes);
  } catch {
    return { problem: "damaged" };
  }
  if (!isObj(cert)) return { problem: "notCard" };
  const data = bytesOf(cert.data);
  if (!data || !Array.isArray(cert.signatures)) return { problem: "notCard" };
  let doc: unknown;
  try {
    doc = decode(data);
  } catch {
    return { problem: "damaged" };
  }
  if (!isObj(doc)) return { problem: "notCard" };
  const uid = bytesOf(doc.uid, 32);
  const signers = Array.isArray(doc.signers) ? doc.signers.filter(isObj) : [];
  if (!uid || typeof doc.name !== "string" || signers.length === 0 || !bytesOf(signers[0].pubkey, 32)) {
    return { problem: "notCard" };
  }
  // The core keeps a name in a field of 47 bytes and takes no card whose
  // name is longer: no core made this one.
  if (new TextEncoder().encode(doc.name).length > NAME_BYTES) return { problem: "nameTooLong", name: shownName(doc.name) };
  const signatures: CardSignature[] = [];
  for (const s of cert.signatures) {
    const signerId = isObj(s) ? bytesOf(s.uid, 32) : undefined;
    const sign = isObj(s) ? bytesOf(s.sign, 64) : undefined;
    if (!signerId || !sign) return { problem: "damaged" };
    const signer = signers.find((x) => bytesOf(x.signerId, 32) && sameBytes(x.signerId as Uint8Array, signerId));
    signatures.push({ data, signerId, sign, pubkey: signer ? bytesOf(signer.pubkey, 32) : undefined });
  }
  if (signatures.length === 0) return { problem: "damaged" };
  const hosts = Array.isArray(doc.hosts) ? doc.hosts.filter(isObj) : [];
  const first = hosts[0];
  const transports = first && Array.isArray(first.transports) ? first.transports : [];
  if (typeof transports[0] !== "string") return { problem: "noAddress" };
  return {
    card: {
      bytes,
      uid: toHex(uid),
      name: shownName(doc.name),
      signerIds: signers.map((s) => bytesOf(s.signerId, 32)).filter((s): s is Uint8Array => !!s).map(toHex),
      device: typeof first.name === "string" && first.name ? shownName(first.name) : undefined,
      signatures,
    },
  };
}

// A copy on a plain ArrayBuffer, as WebCrypto takes it.
const plain = (b: Uint8Array): Uint8Array<ArrayBuffer> => new Uint8Array(b);

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// What checking a card's signatures found: "good" when every one holds;
// "altered" when one does not (the card was changed after it was made);
// "unchecked" when this page cannot check Ed25519 signatures.
export type CardCheck = "good" | "altered" | "unchecked";

// Checks every signature of the card with the page's own Ed25519. A
// signer the card does not list, or whose key is not the one its id
// names, does not hold either.
export async function checkCard(card: Card, subtle: SubtleCrypto | null = globalThis.crypto?.subtle ?? null): Promise<CardCheck> {
  if (!subtle) return "unchecked";
  for (const s of card.signatures) {
    if (!s.pubkey) return "altered";
    const digest = new Uint8Array(await subtle.digest("SHA-256", plain(s.pubkey)));
    if (!sameBytes(digest, s.signerId)) return "altered";
    let key: CryptoKey;
    try {
      key = await subtle.importKey("raw", plain(s.pubkey), { name: "Ed25519" }, false, ["verify"]);
    } catch (e) {
      // A key that is no point on the curve is a changed card; a page
      // without the algorithm cannot tell.
      return e instanceof DOMException && e.name === "NotSupportedError" ? "unchecked" : "altered";
    }
    try {
      if (!(await subtle.verify({ name: "Ed25519" }, key, plain(s.sign), plain(s.data)))) return "altered";
    } catch {
      return "altered";
    }
  }
  return "good";
}

// Reads a pasted, scanned or typed text: a card or a join text. White
// space anywhere (a card wrapped over lines) is ignored.
export function readCardText(text: string): CardRead {
  const clean = text.replace(/\s+/g, "");
  if (!clean) return { problem: "empty" };
  let body: string;
  let code: string | undefined;
  if (clean.toLowerCase().startsWith(CARD_PREFIX)) {
    body = clean.slice(CARD_PREFIX.length);
  } else if (clean.toLowerCase().startsWith(JOIN_PREFIX)) {
    const rest = clean.slice(JOIN_PREFIX.length);
    const colon = rest.indexOf(":");
    if (colon < 0) return { problem: "damaged" };
    code = rest.slice(0, colon);
    if (!isJoinCode(code)) return { problem: "joinCode" };
    body = rest.slice(colon + 1);
  } else {
    return { problem: "notCard" };
  }
  const bytes = fromBase64Url(body);
  if (!bytes || bytes.length === 0) return { problem: "damaged" };
  const read = readCertificate(bytes);
  return "card" in read && code !== undefined ? { card: { ...read.card, code } } : read;
}

// A picked or dropped file: the text form, or the certificate's bytes as
// they are.
export function readCardFile(bytes: Uint8Array): CardRead {
  const text = new TextDecoder("utf-8", { fatal: false }).decode(bytes.subarray(0, 16)).trimStart().toLowerCase();
  if (text.startsWith(CARD_PREFIX) || text.startsWith(JOIN_PREFIX)) return readCardText(new TextDecoder().decode(bytes));
  if (bytes.length === 0) return { problem: "empty" };
  return readCertificate(bytes);
}

// A card to add as a contact: not one of this device's own identities.
export function contactCard(read: CardRead, ownUids: Iterable<string>): CardRead {
  if (!("card" in read)) return read;
  for (const uid of ownUids) if (uid === read.card.uid) return { problem: "own" };
  return read;
}

// Six digits; spaces and dashes a person types between them are dropped.
export function normaliseCode(text: string): string {
  return text.replace(/[\s-]+/g, "");
}

export function isJoinCode(code: string): boolean {
  return /^[0-9]{6}$/.test(code);
}

// What a joining device sends with its request.
export function joinMeta(code: string): Uint8Array {
  return encode({ type: "join-identity", code });
}

// A contact request's meta: the optional message, as a map. Kept within
// what the certificate carries (256 bytes encoded).
export const MESSAGE_MAX_BYTES = 200;

export function messageMeta(message: string): Uint8Array | undefined {
  const text = message.trim();
  if (!text) return undefined;
  return encode({ message: text });
}

export function messageTooLong(message: string): boolean {
  return new TextEncoder().encode(message.trim()).length > MESSAGE_MAX_BYTES;
}

// The message of an incoming request's meta, if it carries one.
export function messageOf(meta: unknown): string | undefined {
  if (!(meta instanceof Uint8Array)) return undefined;
  try {
    const m = decode(meta);
    return isObj(m) && typeof m.message === "string" && m.message ? shown(m.message, MESSAGE_BYTES) : undefined;
  } catch {
    return undefined;
  }
}
