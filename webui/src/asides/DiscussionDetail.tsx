// The detail panel of a discussion: its name and description (edited in the
// discussion composer), its members as their membership rows record them,
// and deletion.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { store } from "../bridge/boot";
import { activeIdentity } from "../app/identity";
import { closeAside, openModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { relativeTime } from "../app/time";
import { usePersonName } from "../discussions/CommentItem";
import { hx, membersOf, num, text, type Row } from "../discussions/data";
import { deleteDocument } from "../forms/documents";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Avatar, SkeletonList } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { Aside } from "./Aside";
import { Markdown } from "../ui/Markdown";

function MemberLine({ row }: { row: Row }) {
  const uid = hexOf(row.userId);
  const name = usePersonName(uid);
  const at = num(row.addedAt ?? row.createdAt);
  return (
    <li class="list-item" data-testid={`detail-member-${uid}`}>
      <Avatar name={name} />
      <div class="list-item-main">
        <span class="list-item-title">{name}</span>
        <span class="list-item-meta">{at ? t("members.joined", { date: relativeTime(at) }) : t("members.role", { role: text(row.role) || "member" })}</span>
      </div>
    </li>
  );
}

export function DiscussionDetail() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.subject;
  const [disc, setDisc] = useState<Row | undefined>();
  const [rows, setRows] = useState<Row[] | undefined>();
  const [confirm, setConfirm] = useState(false);
  useEffect(() => {
    if (!hash) return;
    rpc("discussion.get", [hx(hash)]).then(([e, d]) => (e === undefined ? setDisc(d as Row) : showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `discussion.get: ${errorText(e)}` })));
    rpc("schema.temporal", ["discussion_members", hx(hash)]).then(([e, d]) => setRows(e === undefined && Array.isArray(d) ? (d as Row[]).filter((r) => r.removedAt === undefined) : undefined));
  }, [hash, s.documentsChangedAt]);
  const admin = membersOf(disc).some((m) => m.uid === me?.uid && m.role === "admin") || hexOf(disc?.uid) === me?.uid;
  // The membership rows when rendered, else the document's own list.
  const members = rows?.length ? rows : ((disc?.members as Row[] | undefined) ?? []);

  const remove = async () => {
    if (!me || !hash) return;
    const r = await deleteDocument(me.uid, hash);
    setConfirm(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: errorText(r.error) });
    closeAside();
    store.update((st) => void (st.openDiscussion = undefined));
  };

  return (
    <Aside title={t("discussion.detail.title")} testId="discussion-detail-panel">
      {!disc ? (
        <SkeletonList rows={3} />
      ) : (
        <div class="stack">
          <div class="detail-head">
            <Avatar size="lg" name={text(disc.name)} />
            <div class="list-item-main">
              <h3 class="detail-name" data-testid="detail-name">{text(disc.name)}</h3>
              {disc.description ? <Markdown text={text(disc.description)} testId="discussion-detail-description" /> : null}
            </div>
          </div>
          {admin && (
            <div class="row" style={{ gap: "8px" }}>
              <button type="button" class="btn btn-sm" data-testid="detail-edit" onClick={() => openModal("modal:DiscussionComposer", hash)}>
                <Icon name="edit" size="sm" />
                {t("discussion.menu.edit")}
              </button>
              <button type="button" class="btn btn-sm" data-testid="detail-members" onClick={() => openModal("modal:MembersPanel", hash)}>
                <Icon name="users" size="sm" />
                {t("discussion.menu.manageMembers")}
              </button>
            </div>
          )}
          <h4 class="section-title">{t("discussion.memberCount", { count: members.length })}</h4>
          <ul class="list" data-testid="detail-members-list">
            {members.map((m) => (
              <MemberLine row={m} />
            ))}
          </ul>
          {admin && (
            <button type="button" class="btn btn-danger btn-sm detail-delete" data-testid="detail-delete" onClick={() => setConfirm(true)}>
              <Icon name="trash" size="sm" />
              {t("discussion.menu.delete")}
            </button>
          )}
        </div>
      )}
      {confirm && (
        <Dialog
          title={t("discussion.delete.title")}
          onClose={() => setConfirm(false)}
          testId="discussion-delete-dialog"
          footer={
            <>
              <button type="button" class="btn" onClick={() => setConfirm(false)}>{t("common.cancel")}</button>
              <button type="button" class="btn btn-danger" data-testid="discussion-delete-confirm" onClick={remove}>{t("common.delete")}</button>
            </>
          }
        >
          <p>{t("discussion.delete.message", { name: text(disc?.name) })}</p>
        </Dialog>
      )}
    </Aside>
  );
}
