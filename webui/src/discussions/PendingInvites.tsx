// The invitations waiting for this identity: accept joins (invite.accept),
// decline sets the invitation's status.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { uidBytes } from "../app/identity";
import { rpc } from "../app/rpc";
import { editDocument } from "../forms/documents";
import { t } from "../i18n";
import { Icon } from "../ui/Icon";
import { Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { hx, text, type Row } from "./data";
import { usePersonName } from "./CommentItem";

function Invite({ uid, row, onDone }: { uid: string; row: Row; onDone: () => void }) {
  const hash = hexOf(row.hash)!;
  const from = usePersonName(hexOf(row.uid));
  const [busy, setBusy] = useState(false);
  const accept = async () => {
    setBusy(true);
    const [e] = await rpc("invite.accept", [uidBytes(uid), hx(hash)]);
    setBusy(false);
    if (e !== undefined) return showToast({ kind: "error", text: msg("invite.pending.acceptFailed"), details: `invite.accept: ${errorText(e)}` });
    onDone();
  };
  const decline = async () => {
    setBusy(true);
    const r = await editDocument(uid, hash, { status: "declined" });
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("invite.pending.declineFailed"), details: errorText(r.error) });
    onDone();
  };
  return (
    <li class="list-item invite-row" data-testid={`invite-${hash}`}>
      <span class="empty-icon invite-icon">
        <Icon name="chat" size="sm" />
      </span>
      <div class="list-item-main">
        <span class="list-item-title">{text(row.contextName) || t("common.unknown")}</span>
        <span class="list-item-meta">{t("invite.pending.from", { name: from })}</span>
      </div>
      {busy ? (
        <Spinner />
      ) : (
        <>
          <button type="button" class="btn btn-ghost btn-sm" data-testid={`invite-decline-${hash}`} onClick={decline}>
            {t("invite.pending.decline")}
          </button>
          <button type="button" class="btn btn-primary btn-sm" data-testid={`invite-accept-${hash}`} onClick={accept}>
            {t("invite.pending.accept")}
          </button>
        </>
      )}
    </li>
  );
}

// `types`: only invitations into those kinds of document.
export function PendingInvites({ uid, changedAt, types }: { uid: string; changedAt: number; types?: string[] }) {
  const [rows, setRows] = useState<Row[]>([]);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    rpc("invite.list", [uidBytes(uid)]).then(([e, d]) => {
      if (!live) return;
      // Without the list (an older backend), the section stays away.
      if (e !== undefined) return console.error("invite.list failed:", e);
      const all = Array.isArray(d) ? (d as Row[]) : [];
      setRows(all.filter((r) => hexOf(r.invitee) === uid && (text(r.status) || "pending") === "pending" && (!types || types.includes(text(r.contextType)))));
    });
    return () => void (live = false);
  }, [uid, changedAt, tick, types?.join()]);
  if (!rows.length) return null;
  return (
    <div class="invites" data-testid="pending-invites">
      <h3 class="section-title invites-title">{t("invite.pending.title")}</h3>
      <ul class="list">
        {rows.map((r) => (
          <Invite uid={uid} row={r} onDone={() => setTick(tick + 1)} />
        ))}
      </ul>
    </div>
  );
}
