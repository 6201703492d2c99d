// Handing the workspace in view (the dialog's subject) to another member:
// an edit of the members' roles. The chosen member becomes the owner; the
// one who held the role keeps an admin's.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { activeIdentity } from "../app/identity";
import { closeModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { usePersonName } from "../discussions/CommentItem";
import { hx, type Row } from "../discussions/data";
import { membershipUpdate } from "../discussions/members";
import { editDocument } from "../forms/documents";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Avatar, EmptyState, SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { membersWithRoles, ownerOf, transferred, wsMembers, type WsMember } from "../workspaces/data";

function Candidate({ m, chosen, onChoose }: { m: WsMember; chosen: boolean; onChoose: () => void }) {
  const name = usePersonName(m.uid);
  return (
    <li>
      <label class="list-item check" data-testid={`transfer-to-${m.uid}`}>
        <input type="radio" name="new-owner" checked={chosen} onChange={onChoose} />
        <Avatar name={name} />
        <span class="list-item-main">
          <span class="list-item-title">{name}</span>
          <span class="list-item-meta">{t("members.role", { role: m.role })}</span>
        </span>
      </label>
    </li>
  );
}

export function TransferOwnership() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.modalSubject;
  const [ws, setWs] = useState<Row | undefined>();
  const [to, setTo] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!hash) return;
    rpc("workspace.get", [hx(hash)]).then(([e, d]) => (e === undefined ? setWs(d as Row) : showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `workspace.get: ${errorText(e)}` })));
  }, [hash, s.documentsChangedAt]);
  const owner = ownerOf(ws);
  const candidates = wsMembers(ws).filter((m) => m.uid !== me?.uid && m.uid !== owner);
  const toName = usePersonName(to);

  const submit = async () => {
    if (!me || !hash || !ws || !to) return;
    setBusy(true);
    const next = transferred(wsMembers(ws), to);
    const r = await editDocument(me.uid, hash, membershipUpdate(next.map((m) => m.uid), membersWithRoles(ws, next)));
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("members.transfer.failed"), details: errorText(r.error) });
    closeModal();
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  return (
    <Dialog
      title={t("members.transfer.title")}
      onClose={closeModal}
      testId="transfer-ownership"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" disabled={busy} onClick={closeModal}>{t("common.cancel")}</button>
          <button type="button" class="btn btn-danger" data-testid="transfer-submit" disabled={busy || !to} onClick={submit}>
            {busy && <Spinner />}
            {busy ? t("members.transfer.transferring") : to ? t("members.transfer.submit", { name: toName }) : t("members.transfer.submitUnnamed")}
          </button>
        </>
      }
    >
      <p class="text-muted text-sm" style={{ marginTop: 0 }}>{t("members.transfer.description")}</p>
      {!ws ? (
        <SkeletonList rows={2} />
      ) : candidates.length === 0 ? (
        <EmptyState icon="users" title={t("members.transfer.noContacts")} testId="transfer-empty" />
      ) : (
        <div class="ws-pick">
          <h4 class="section-title" style={{ margin: 0 }}>{t("members.transfer.selectOwner")}</h4>
          <ul class="list">
            {candidates.map((m) => (
              <Candidate m={m} chosen={m.uid === to} onChoose={() => setTo(m.uid)} />
            ))}
          </ul>
        </div>
      )}
    </Dialog>
  );
}
