// What the channel, video and discover screens share: a document read by
// hash, a poster that falls back to a placeholder, durations, a stored
// file's download with its progress, and the card of a public document.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { imageUrl, type ImageSize } from "../bridge/media";
import { rpc } from "../app/rpc";
import { hx, num, text, type Row } from "../discussions/data";
import { useAppState } from "../ui/hooks";
import { Icon, type IconName } from "../ui/Icon";
import { ProgressBar } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";

export { clock, plain } from "./text";

// A document by hash: undefined while loading, null when absent.
export function useDocument(hash: string | undefined, changedAt: number): Row | null | undefined {
  const [doc, setDoc] = useState<Row | null | undefined>();
  useEffect(() => {
    if (!hash) return setDoc(null);
    let live = true;
    rpc("document.get", [hx(hash)]).then(([e, d]) => {
      if (!live) return;
      if (e !== undefined) {
        console.error("document.get failed:", e);
        showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `document.get: ${errorText(e)}` });
        return setDoc(null);
      }
      setDoc(d && typeof d === "object" ? (d as Row) : null);
    });
    return () => void (live = false);
  }, [hash, changedAt]);
  return doc;
}

// A stored file's picture; a placeholder while there is none or it cannot
// be shown (not on this device yet), never a broken image.
export function Poster({ file, size = "720p", icon = "tv", class: cls = "poster", testId }: { file: unknown; size?: ImageSize; icon?: IconName; class?: string; testId?: string }) {
  const s = useAppState();
  const hash = hexOf((file as Row | undefined)?.hash);
  const done = hash ? s.completedDownloads[hash] : undefined;
  const [failed, setFailed] = useState<string | undefined>();
  const show = hash && failed !== `${hash}:${done}`;
  return (
    <div class={cls} data-testid={testId} data-poster={show ? "image" : "placeholder"}>
      {show ? (
        <img src={imageUrl(hash, size, done)} alt="" loading="lazy" onError={() => setFailed(`${hash}:${done}`)} />
      ) : (
        <span class="poster-placeholder" aria-hidden="true">
          <Icon name={icon} size="lg" />
        </span>
      )}
    </div>
  );
}

// A video post's file record, when it has one.
export function videoFileOf(post: Row | null | undefined): Row | undefined {
  const f = post?.videoFile;
  return f && typeof f === "object" && hexOf((f as Row).hash) ? (f as Row) : undefined;
}

export function durationOf(post: Row | null | undefined): number {
  return num(videoFileOf(post)?.duration);
}

// Asks the peers for a stored file; its progress then shows where it is used.
export async function fetchFile(hash: string): Promise<void> {
  store.update((st) => void (st.requestedDownloads = new Set([...st.requestedDownloads, hash])));
  const [e] = await rpc("transfer.add", [hx(hash)]);
  if (e !== undefined) showToast({ kind: "error", text: msg("download.status.failed"), details: `transfer.add: ${errorText(e)}` });
}

// The download of one file the UI asked for: its bar while it runs.
export function DownloadProgress({ hash, size, label }: { hash: string; size?: unknown; label: string }) {
  const s = useAppState();
  const progress = s.downloads[hash];
  if (!progress) return null;
  const received = num(progress.received ?? progress.bytes);
  const total = num(progress.total ?? progress.size ?? size);
  return <ProgressBar value={total ? received / total : undefined} label={label} />;
}

// Public: the document's own share says so (its presence counts), or it
// follows its parent's.
export function isPublic(doc: Row | null | undefined): boolean {
  const share = doc?.share as Row | undefined;
  return !!share && typeof share === "object" && "public" in share;
}

// The document's card brought in line with it (made, updated or retired),
// so that public ones are announced; a failure is shown.
export async function ensureCard(uid: string, hash: string): Promise<void> {
  const [e] = await rpc("card.ensure", [hx(uid), hx(hash)]);
  if (e !== undefined) {
    console.error("card.ensure failed:", e);
    showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `card.ensure: ${errorText(e)}` });
  }
}

export const titleOf = (doc: Row | null | undefined) => text(doc?.title) || text(doc?.name);

