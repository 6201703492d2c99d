// The identities of the core and the one the screens act as: the chosen
// one (kept in local settings) while the core still lists it, else the
// first this device holds the key of.
import { store } from "../bridge/boot";
import { Hash, hexOf } from "../bridge/hash";
import type { AppState } from "../bridge/store";

export const SETTING_IDENTITY = "ostrel.identity";

export interface IdentityEntry {
  uid: string;
  name: string;
  own: boolean;
}

export function identitiesOf(s: AppState): IdentityEntry[] {
  const out: IdentityEntry[] = [];
  for (const item of s.identities) {
    if (!item || typeof item !== "object") continue;
    const m = item as Record<string, unknown>;
    const uid = hexOf(m.uid);
    if (!uid) continue;
    out.push({ uid, name: typeof m.name === "string" ? m.name : "", own: m.privkey === true });
  }
  return out;
}

function stored(): string | undefined {
  try {
    return globalThis.localStorage?.getItem(SETTING_IDENTITY) ?? undefined;
  } catch {
    return undefined;
  }
}

export function activeIdentity(s: AppState): IdentityEntry | undefined {
  const own = identitiesOf(s).filter((i) => i.own);
  const chosen = s.identity ?? stored();
  return own.find((i) => i.uid === chosen) ?? own[0];
}

export function chooseIdentity(uid: string): void {
  try {
    globalThis.localStorage?.setItem(SETTING_IDENTITY, uid);
  } catch {
    // kept for this page only
  }
  store.update((s) => void (s.identity = uid));
}

// The uid as the backend takes it: 32 bytes.
export function uidBytes(uid: string): Hash {
  return Hash.fromHex(uid);
}
