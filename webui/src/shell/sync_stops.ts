// What the person reads about the trees whose sync stopped on this device
// (the backend's "sync.stopped" list): each stop names the identity whose
// signer this device's core does not know. However many trees stopped,
// the person reads one notice, in words: who wrote what cannot be shown
// yet (themselves on another device, people this device knows by name, or
// someone it does not know), and that it will come by itself. The ids go
// only into the details for support.
import { useEffect, useState } from "preact/hooks";
import { Hash, hexOf } from "../bridge/hash";
import type { AppState } from "../bridge/store";
import { identitiesOf } from "../app/identity";
import { rpc } from "../app/rpc";
import { i18n, t } from "../i18n";

// Who wrote what is waiting: the person on another device, people known
// here by name, and whether anyone is not known here at all.
export interface StopWriters {
  self: boolean;
  names: string[];
  someone: boolean;
}

// The identity ids (hex) the stops name, each once, in list order.
export function stopUids(stops: unknown[]): string[] {
  const out: string[] = [];
  for (const stop of stops) {
    const uid = stop && typeof stop === "object" ? hexOf((stop as Record<string, unknown>).uid) : undefined;
    if (uid && !out.includes(uid)) out.push(uid);
  }
  return out;
}

// `looked`: names this device's core gave for ids it does not list (null:
// it knows no name); an id it has not answered for yet counts as someone.
export function stopWriters(s: Pick<AppState, "stoppedSyncs" | "identities">, looked: Record<string, string | null>): StopWriters {
  const listed = identitiesOf(s as AppState);
  const out: StopWriters = { self: false, names: [], someone: false };
  const uids = stopUids(s.stoppedSyncs);
  if (s.stoppedSyncs.length > 0 && uids.length === 0) out.someone = true;
  for (const uid of uids) {
    const entry = listed.find((i) => i.uid === uid);
    if (entry?.own) {
      out.self = true;
      continue;
    }
    const name = entry?.name || looked[uid];
    if (name) {
      if (!out.names.includes(name)) out.names.push(name);
    } else {
      out.someone = true;
    }
  }
  return out;
}

function joinNames(names: string[]): string {
  try {
    return new Intl.ListFormat(i18n.language, { type: "conjunction" }).format(names);
  } catch {
    return names.join(", ");
  }
}

// The sentences, one per kind of writer: the person first, then the named,
// then someone unknown.
export function stopSentences(w: StopWriters): string[] {
  const out: string[] = [];
  if (w.self) out.push(t("syncStop.self"));
  if (w.names.length > 0) out.push(t("syncStop.named", { names: joinNames(w.names), count: w.names.length }));
  if (w.someone) out.push(t("syncStop.someone"));
  return out;
}

// The stops as support reads them: ids in hex, one JSON object a line.
export function stopDetails(stops: unknown[]): string {
  return stops.map((stop) => JSON.stringify(stop, (_k, v) => (v instanceof Hash ? v.hex : v instanceof Uint8Array ? hexOf(v) : v))).join("\n");
}

// Names of the stops' identities that the identity list does not give,
// asked of the core (identity.get answers for the contacts it shows this
// app); asked again when the identities change.
export function useStopNames(s: Pick<AppState, "stoppedSyncs" | "identities">): Record<string, string | null> {
  const [looked, setLooked] = useState<Record<string, string | null>>({});
  const listed = new Set(identitiesOf(s as AppState).map((i) => i.uid));
  const wanted = stopUids(s.stoppedSyncs).filter((uid) => !listed.has(uid));
  const key = wanted.join(",");
  useEffect(() => {
    if (wanted.length === 0) return;
    let live = true;
    void Promise.all(
      wanted.map(async (uid): Promise<[string, string | null]> => {
        const [error, data] = await rpc("identity.get", [Hash.fromHex(uid)]);
        const name = error === undefined && data && typeof data === "object" ? (data as Record<string, unknown>).name : undefined;
        return [uid, typeof name === "string" && name !== "" ? name : null];
      }),
    ).then((answers) => {
      if (live) setLooked(Object.fromEntries(answers));
    });
    return () => {
      live = false;
    };
  }, [key, s.identities]);
  return looked;
}
