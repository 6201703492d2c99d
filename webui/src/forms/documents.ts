// Writing documents through the generic methods: add, save (whole
// content), edit (an update) and delete. Each answers ok with the reply's
// data, or the backend's error for the screen to show.
import { Hash } from "../bridge/hash";
import { rpc } from "../app/rpc";

export type WriteResult = { ok: true; data: unknown } | { ok: false; error: unknown };

async function call(op: string, args: unknown[]): Promise<WriteResult> {
  const [error, data] = await rpc(op, args);
  if (error !== undefined) {
    console.error(`${op} failed:`, error);
    return { ok: false, error };
  }
  return { ok: true, data };
}

const bytes = (hex: string | Hash) => (hex instanceof Hash ? hex : Hash.fromHex(hex));

export function addDocument(uid: string, type: string, doc: Record<string, unknown>): Promise<WriteResult> {
  return call("document.add", [bytes(uid), type, doc]);
}

// The content whole; null data when nothing changed.
export function saveDocument(uid: string, hash: string | Hash, doc: Record<string, unknown>): Promise<WriteResult> {
  return call("document.save", [bytes(uid), bytes(hash), doc]);
}

// `update` in the store's operators ({"$set": …}); plain fields are set
// (the store ignores a key that is no operator, so they would change nothing).
export function editDocument(uid: string, hash: string | Hash, update: Record<string, unknown>): Promise<WriteResult> {
  const operators = Object.keys(update).every((k) => k.startsWith("$"));
  return call("document.edit", [bytes(uid), bytes(hash), operators ? update : { $set: update }]);
}

export function deleteDocument(uid: string, hash: string | Hash): Promise<WriteResult> {
  return call("document.delete", [bytes(uid), bytes(hash)]);
}

// A document map of a query (its "hash" first, then the content) as the
// content to save again.
export function contentOf(row: Record<string, unknown>): Record<string, unknown> {
  const { hash: _hash, ...content } = row;
  return content;
}
