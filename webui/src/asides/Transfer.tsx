// The transfers: downloads (the transfer list merged with the download
// signals) with their state, progress and which online devices hold each
// file; sending per peer; asking for a file by its hash; retry and cancel,
// each followed by a fresh list. A cancelled download leaves the list.
import { useEffect, useState } from "preact/hooks";
import { connection } from "../bridge/boot";
import { Hash } from "../bridge/hash";
import { rpc } from "../app/rpc";
import { usePersonName } from "../discussions/CommentItem";
import { t } from "../i18n";
import { downloadState, cancelFile, fetchFile, isCancelled, retryFile, type DownloadState } from "../media/transfers";
import { fileSize } from "../media/size";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, ProgressBar } from "../ui/parts";
import { Aside } from "./Aside";
import "../media/media.css";

type Holders = Record<string, number>;

// The online devices that hold each file: files.heldBy over peers.online.
async function holdersOf(hashes: string[]): Promise<{ online: number; held: Holders }> {
  const [e, peers] = await rpc("peers.online", []);
  if (e !== undefined || !Array.isArray(peers) || !hashes.length) return { online: Array.isArray(peers) ? peers.length : 0, held: {} };
  const asked = (peers as Record<string, unknown>[]).map((p) => ({ uid: p.ruid, hid: p.rhid, sid: p.rsid }));
  const [e2, rows] = await rpc("files.heldBy", [hashes.map((h) => Hash.fromHex(h)), asked]);
  const held: Holders = {};
  if (e2 !== undefined || !Array.isArray(rows)) return { online: peers.length, held };
  for (const row of rows as Record<string, unknown>[]) {
    for (const h of Array.isArray(row.held) ? row.held : []) {
      const key = String(h).toLowerCase();
      held[key] = (held[key] ?? 0) + 1;
    }
  }
  return { online: peers.length, held };
}

function useFileName(hash: string, fallback: string): string {
  const [name, setName] = useState("");
  useEffect(() => {
    let live = true;
    rpc("file", [Hash.fromHex(hash)]).then(([e, d]) => {
      if (live && e === undefined && d && typeof d === "object") setName(String((d as Record<string, unknown>).name ?? ""));
    });
    return () => void (live = false);
  }, [hash]);
  return name || fallback || `${hash.slice(0, 12)}…`;
}

function stateLine(d: DownloadState, holders: number | undefined, online: number): string {
  if (d.kind === "nopeer") return online > 0 && holders === 0 ? t("media.transfer.noPeerHasIt") : t("media.transfer.waitingForPeer");
  if ((d.kind === "queued" || d.kind === "active") && online > 0 && holders === 0) return t("media.transfer.noPeerHasIt");
  if (d.kind === "failed" && d.error) return `${t("download.status.failed")}: ${d.error}`;
  return d.label;
}

function DownloadRow({ hash, entry, holders, online, focused }: { hash: string; entry: Record<string, unknown>; holders: number | undefined; online: number; focused: boolean }) {
  const d = downloadState(entry);
  const name = useFileName(hash, typeof entry.filename === "string" ? entry.filename : "");
  const ongoing = d.kind === "queued" || d.kind === "active" || d.kind === "nopeer";
  return (
    <li class="transfer-row" data-testid={`transfer-${hash}`} data-state={d.kind} aria-current={focused ? "true" : undefined}>
      <div class="transfer-head">
        <Icon name="download" size="sm" />
        <span class="transfer-name" title={name}>{name}</span>
        <span class="spacer" />
        {(d.kind === "failed" || d.kind === "nopeer") && (
          <button type="button" class="btn btn-sm" data-testid={`transfer-retry-${hash}`} onClick={() => retryFile(hash)}>
            {t("download.status.retry")}
          </button>
        )}
        {ongoing && (
          <button type="button" class="icon-btn" data-testid={`transfer-cancel-${hash}`} aria-label={t("common.cancel")} title={t("common.cancel")} onClick={() => cancelFile(hash)}>
            <Icon name="close" size="sm" />
          </button>
        )}
      </div>
      {(d.kind === "active" || d.kind === "queued") && <ProgressBar value={d.fraction} label={d.label} />}
      <div class="transfer-meta" data-testid={`transfer-state-${hash}`}>
        <span>{stateLine(d, holders, online)}</span>
        {d.total ? <span>{d.kind === "active" ? `${fileSize(d.received)} / ${fileSize(d.total)}` : fileSize(d.total)}</span> : null}
        {holders !== undefined && ongoing && <span data-testid={`transfer-holders-${hash}`}>{t("media.transfer.holders", { count: holders })}</span>}
        {d.retries > 0 && d.kind !== "completed" && <span>{t("download.status.afterRetries", { count: d.retries })}</span>}
      </div>
    </li>
  );
}

function UploadRow({ hash, peer, sent, total, done }: { hash: string; peer: string; sent: number; total: number; done: boolean }) {
  const name = useFileName(hash, "");
  const ruid = peer.split(">")[1]?.split("@")[0];
  const who = usePersonName(ruid);
  return (
    <li class="transfer-row" data-testid={`upload-${hash}`} data-state={done ? "done" : "active"}>
      <div class="transfer-head">
        <Icon name="upload" size="sm" />
        <span class="transfer-name" title={name}>{name}</span>
      </div>
      {!done && <ProgressBar value={total ? sent / total : undefined} label={t("delivery.sendingTo", { name: who })} />}
      <div class="transfer-meta">
        <span>{done ? t("media.transfer.sentTo", { name: who }) : t("delivery.sendingTo", { name: who })}</span>
        {total ? <span>{`${fileSize(sent)} / ${fileSize(total)}`}</span> : null}
      </div>
    </li>
  );
}

const n = (v: unknown) => (typeof v === "number" ? v : typeof v === "bigint" ? Number(v) : 0);

export function Transfer() {
  const s = useAppState();
  const [holders, setHolders] = useState<{ online: number; held: Holders } | undefined>();
  const [adding, setAdding] = useState("");
  const [addError, setAddError] = useState("");
  useEffect(() => void connection?.refreshTransfers(), []);

  const downloads = Object.entries(s.downloads).filter(([h, e]) => !isCancelled(h, e));
  const pending = downloads.filter(([, e]) => !["completed"].includes(downloadState(e).kind)).map(([h]) => h);
  const pendingKey = pending.join(",");
  const onlineKey = Object.keys(s.onlinePeers).join(",");
  useEffect(() => {
    let live = true;
    holdersOf(pending).then((h) => live && setHolders(h));
    return () => void (live = false);
  }, [pendingKey, onlineKey]);

  const order = ["active", "queued", "nopeer", "failed", "completed"];
  downloads.sort(([, a], [, b]) => order.indexOf(downloadState(a).kind) - order.indexOf(downloadState(b).kind));
  const uploads = Object.entries(s.uploads).flatMap(([hash, peers]) => Object.entries(peers).map(([peer, u]) => ({ hash, peer, sent: n(u.sent), total: n(u.total), done: u.done === true })));

  const add = async (e: Event) => {
    e.preventDefault();
    const hex = adding.trim().toLowerCase();
    if (!/^[0-9a-f]{64}$/.test(hex)) return setAddError(t("media.transfer.badHash"));
    setAddError("");
    setAdding("");
    await fetchFile(hex);
  };

  return (
    <Aside title={t("action.nav.transfers.label")} testId="transfer-panel">
      <form class="transfer-add" onSubmit={add}>
        <input class="input" data-testid="transfer-add-hash" aria-label={t("media.transfer.addLabel")} placeholder={t("media.transfer.addLabel")} value={adding} onInput={(e) => (setAdding((e.target as HTMLInputElement).value), setAddError(""))} aria-invalid={addError ? true : undefined} />
        <button type="submit" class="btn btn-sm" data-testid="transfer-add" disabled={!adding.trim()}>
          {t("common.add")}
        </button>
      </form>
      {addError && <p class="field-error" role="alert">{addError}</p>}
      {downloads.length === 0 && uploads.length === 0 ? (
        <EmptyState icon="download" title={t("media.transfer.empty")} testId="transfer-empty" />
      ) : (
        <>
          {downloads.length > 0 && (
            <>
              <h3 class="section-title">{t("media.transfer.downloads")}</h3>
              <ul class="transfer-list" data-testid="transfer-downloads">
                {downloads.map(([hash, entry]) => (
                  <DownloadRow hash={hash} entry={entry} holders={holders?.held ? holders.held[hash] ?? (holders.online ? 0 : undefined) : undefined} online={holders?.online ?? 0} focused={hash === s.subject} />
                ))}
              </ul>
            </>
          )}
          {uploads.length > 0 && (
            <>
              <h3 class="section-title">{t("media.transfer.uploads")}</h3>
              <ul class="transfer-list" data-testid="transfer-uploads">
                {uploads.map((u) => (
                  <UploadRow {...u} />
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </Aside>
  );
}
