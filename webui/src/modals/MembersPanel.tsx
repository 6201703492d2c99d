// The members of the document in view (the panel's subject: a discussion,
// a collection, a workspace): each with its role, which an admin may
// change, and removal; those removed before, from its membership history;
// on to direct adding and invitations.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity } from "../app/identity";
import { closeModal, open, openAside } from "../app/navigation";
import { rpc } from "../app/rpc";
import { relativeTime } from "../app/time";
import { hx, membersOf, num, text, type Member, type Row } from "../discussions/data";
import { usePersonName } from "../discussions/CommentItem";
import { setMembers } from "../discussions/members";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Avatar, EmptyState, SkeletonList } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { useSubjectDiscussion } from "./DirectAddModal";

function MemberRow({ m, me, admin, online, onRole, onRemove }: { m: Member; me: string; admin: boolean; online: boolean; onRole: (r: string) => void; onRemove: () => void }) {
  const name = usePersonName(m.uid);
  const self = m.uid === me;
  return (
    <li class="list-item" data-testid={`member-${m.uid}`}>
      <button type="button" class="comment-avatar" aria-label={name} onClick={() => openAside("aside:UserCard", m.uid)}>
        <Avatar name={name} />
      </button>
      <div class="list-item-main">
        <span class="list-item-title">
          {name} {self && <span class="badge">{t("members.youBadge")}</span>}
        </span>
        {online && <span class="list-item-meta">{t("members.online")}</span>}
      </div>
      {admin && !self ? (
        <>
          <select class="select select-sm" aria-label={t("members.role", { role: m.role })} data-testid={`member-role-${m.uid}`} value={m.role} onChange={(e) => onRole((e.target as HTMLSelectElement).value)}>
            <option value="member">{t("members.roleOption.member")}</option>
            <option value="admin">{t("members.roleOption.admin")}</option>
            {m.role === "owner" && <option value="owner">{t("members.role", { role: "owner" })}</option>}
          </select>
          <button type="button" class="icon-btn" data-testid={`member-remove-${m.uid}`} aria-label={t("members.removeTooltip")} title={t("members.removeTooltip")} onClick={onRemove}>
            <Icon name="trash" size="sm" />
          </button>
        </>
      ) : (
        <span class="badge">{t("members.role", { role: m.role })}</span>
      )}
    </li>
  );
}

// Who was a member and was removed, from the document's membership history
// (its type's temporal table), newest removal last as recorded.
function useFormerMembers(doc: Row | undefined, hash: string | undefined, changedAt: number): Row[] {
  const [rows, setRows] = useState<Row[]>([]);
  const type = text(doc?._type);
  useEffect(() => {
    if (!hash || !type) return;
    let live = true;
    rpc("schema.temporal", [`${type}_members`, hx(hash)]).then(([e, d]) => {
      if (!live) return;
      if (e !== undefined) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `schema.temporal: ${errorText(e)}` });
      setRows(Array.isArray(d) ? (d as Row[]).filter((r) => r.removedAt !== undefined) : []);
    });
    return () => void (live = false);
  }, [hash, type, changedAt]);
  return rows;
}

function FormerRow({ row }: { row: Row }) {
  const uid = hexOf(row.userId);
  const name = usePersonName(uid);
  return (
    <li class="list-item" data-testid={`member-former-${uid}`}>
      <Avatar name={name} />
      <div class="list-item-main">
        <span class="list-item-title">{name}</span>
        <span class="list-item-meta">{t("members.removedAt", { date: relativeTime(num(row.removedAt)) })}</span>
      </div>
    </li>
  );
}

export function MembersPanel() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.modalSubject;
  const disc = useSubjectDiscussion();
  const [removing, setRemoving] = useState<Member | undefined>();
  const members = membersOf(disc);
  const current = new Set(members.map((m) => m.uid));
  const former = useFormerMembers(disc, hash, s.documentsChangedAt).filter((r) => !current.has(hexOf(r.userId) ?? ""));
  const admin = members.some((m) => m.uid === me?.uid && m.role === "admin");

  const change = async (next: Member[]) => {
    if (!me || !hash) return;
    const r = await setMembers(me.uid, hash, next);
    if (!r.ok) showToast({ kind: "error", text: msg("members.directAdd.failed"), details: errorText(r.error) });
  };
  const removeName = usePersonName(removing?.uid);

  return (
    <Dialog
      title={t("members.title")}
      onClose={closeModal}
      testId="members-panel"
      footer={
        admin && (
          <>
            <button type="button" class="btn" data-testid="members-direct-add" onClick={() => open("modal:DirectAddModal")}>
              {t("members.directAdd.button")}
            </button>
            <button type="button" class="btn btn-primary" data-testid="members-invite" onClick={() => open("modal:InviteModal")}>
              <Icon name="plus" size="sm" />
              {t("members.invite")}
            </button>
          </>
        )
      }
    >
      {!disc ? (
        <SkeletonList rows={3} />
      ) : members.length <= 1 && members[0]?.uid === me?.uid ? (
        <>
          <ul class="list">{members.map((m) => <MemberRow m={m} me={me!.uid} admin={false} online={false} onRole={() => {}} onRemove={() => {}} />)}</ul>
          <EmptyState icon="users" title={t(text(disc._type) === "discussion" ? "members.emptyDiscussion" : "members.emptyShared")} testId="members-empty" />
        </>
      ) : (
        <>
          <p class="text-muted text-sm">{t("members.count", { count: members.length })}</p>
          <ul class="list" data-testid="members-list">
            {members.map((m) => (
              <MemberRow
                m={m}
                me={me?.uid ?? ""}
                admin={admin}
                online={s.onlineUsers.has(m.uid)}
                onRole={(role) => change(members.map((x) => (x.uid === m.uid ? { ...x, role } : x)))}
                onRemove={() => setRemoving(m)}
              />
            ))}
          </ul>
        </>
      )}
      {former.length > 0 && (
        <>
          <h4 class="section-title">{t("members.former")}</h4>
          <ul class="list" data-testid="members-former">
            {former.map((r) => (
              <FormerRow row={r} />
            ))}
          </ul>
        </>
      )}
      {removing && (
        <Dialog
          title={t("members.remove.title")}
          onClose={() => setRemoving(undefined)}
          testId="member-remove-dialog"
          footer={
            <>
              <button type="button" class="btn" onClick={() => setRemoving(undefined)}>{t("common.cancel")}</button>
              <button
                type="button"
                class="btn btn-danger"
                data-testid="member-remove-confirm"
                onClick={() => {
                  void change(members.filter((x) => x.uid !== removing.uid));
                  setRemoving(undefined);
                }}
              >
                {t("common.remove")}
              </button>
            </>
          }
        >
          <p>{t("members.remove.message", { name: removeName })}</p>
        </Dialog>
      )}
    </Dialog>
  );
}
