// The detail panel of a workspace (the panel's subject): its name, logo and
// description; its discussions, albums, playlists and presentations, each
// listed by parent, opened, added and (discussions) joined or left; its
// members; and the actions the workspace's own write rules grant the
// caller's role. The store has the last word: a refusal shows its text.
import { useEffect, useRef, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeAside, openCollection, openDiscussion, openModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { relativeTime } from "../app/time";
import { usePersonName } from "../discussions/CommentItem";
import { hx, list, membersOf, membersValue, num, text, type Row } from "../discussions/data";
import { membershipUpdate } from "../discussions/members";
import { addDocument, deleteDocument, editDocument } from "../forms/documents";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon, type IconName } from "../ui/Icon";
import { Avatar, SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { actorIn, allows, childRule, fieldRule, wsMembers, type Actor } from "../workspaces/data";
import "../workspaces/workspaces.css";
import { Aside } from "./Aside";

interface Kind {
  type: string;
  op: string;
  title: string;
  empty: string;
  add: string;
  placeholder: string;
  icon: IconName;
  count?: (r: Row) => string;
}

const length = (v: unknown) => (Array.isArray(v) ? v.length : 0);

const KINDS: Kind[] = [
  { type: "discussion", op: "discussion.list", title: "workspace.detail.discussions", empty: "workspace.detail.noDiscussions", add: "workspace.detail.addDiscussion", placeholder: "workspace.detail.newDiscussionPlaceholder", icon: "chat", count: (r) => t("workspace.detail.participants", { count: membersOf(r).length }) },
  { type: "album", op: "album.list", title: "workspace.detail.albums", empty: "workspace.detail.noAlbums", add: "workspace.detail.addAlbum", placeholder: "workspace.detail.newAlbumPlaceholder", icon: "image", count: (r) => t("workspace.detail.photoCount", { count: length(r.photos) }) },
  { type: "playlist", op: "playlist.list", title: "workspace.detail.playlists", empty: "workspace.detail.noPlaylists", add: "workspace.detail.addPlaylist", placeholder: "workspace.detail.newPlaylistPlaceholder", icon: "music", count: (r) => t("workspace.detail.trackCount", { count: length(r.tracks) }) },
  { type: "presentation", op: "presentation.list", title: "workspace.detail.presentations", empty: "workspace.detail.noPresentations", add: "workspace.detail.addPresentation", placeholder: "workspace.detail.newPresentationPlaceholder", icon: "presentation", count: (r) => t("workspace.detail.slideCount", { count: length(r.slides) }) },
];

// Where a child opens: a discussion in the discussion view, the others in
// their own views, listed among the workspace's children.
function openChild(type: string, hash: string, ws: string): void {
  if (type === "discussion") openDiscussion(hash);
  else openCollection(type, hash, ws);
}

function Children({ kind, ws, me, actor, changedAt }: { kind: Kind; ws: string; me: string; actor: Actor; changedAt: number }) {
  const [rows, setRows] = useState<Row[] | undefined>();
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    list(kind.op, [uidBytes(me), { parent: hx(ws) }]).then((r) => live && setRows(r));
    return () => void (live = false);
  }, [ws, me, changedAt, tick]);
  const mayAdd = allows(childRule(actor.rules, kind.type, "$create"), actor);

  const add = async (e: Event) => {
    e.preventDefault();
    if (!name.trim() || busy) return;
    setBusy(true);
    const [re, rules] = await rpc("schema.writeRules", [kind.type]);
    // Shared as the workspace is: its membership is the one grant for
    // everything inside, so a member who joins later reads it too.
    const doc: Row = { name: name.trim(), parent: hx(ws), share: { ref: "parent" }, members: [{ userId: uidBytes(me), role: "admin" }] };
    if (re === undefined && rules && typeof rules === "object" && Object.keys(rules).length) doc.write = rules;
    const r = await addDocument(me, kind.type, doc);
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `document.add: ${errorText(r.error)}` });
    setName("");
    setTick(tick + 1);
  };

  // Joining and leaving: the caller's own entry in the discussion's members.
  const membership = async (row: Row, join: boolean) => {
    const h = hexOf(row.hash)!;
    const now = membersOf(row);
    const next = join ? [...now, { uid: me, role: "member" }] : now.filter((m) => m.uid !== me);
    const r = await editDocument(me, h, membershipUpdate(next.map((m) => m.uid), membersValue(next)));
    if (!r.ok) return showToast({ kind: "error", text: msg(join ? "rpcError.joinDiscussion" : "rpcError.leaveDiscussion"), details: errorText(r.error) });
    setTick(tick + 1);
  };

  return (
    <section class="ws-section" data-testid={`ws-${kind.type}s`}>
      <div class="ws-section-head">
        <h4 class="section-title">{t(kind.title)}</h4>
        {rows && <span class="badge">{rows.length}</span>}
      </div>
      {!rows ? (
        <SkeletonList rows={1} />
      ) : rows.length === 0 ? (
        <p class="ws-empty-line" data-testid={`ws-${kind.type}s-empty`}>{t(kind.empty)}</p>
      ) : (
        <ul class="list">
          {rows.map((r) => {
            const h = hexOf(r.hash)!;
            const joined = membersOf(r).some((m) => m.uid === me);
            return (
              <li class="ws-child">
                <button type="button" class="list-item" data-testid={`ws-child-${h}`} onClick={() => openChild(kind.type, h, ws)}>
                  <span class="empty-icon invite-icon">
                    <Icon name={kind.icon} size="sm" />
                  </span>
                  <span class="list-item-main">
                    <span class="list-item-title">{text(r.name) || t("common.unknown")}</span>
                    <span class="list-item-meta">{kind.count?.(r)}</span>
                  </span>
                </button>
                {kind.type === "presentation" && length(r.slides) > 0 && (
                  <button type="button" class="icon-btn" data-testid={`ws-present-${h}`} aria-label={t("presentations.detail.present")} title={t("presentations.detail.present")} onClick={() => openModal("modal:PresentationViewer", h)}>
                    <Icon name="play" size="sm" />
                  </button>
                )}
                {kind.type === "discussion" && (
                  <button type="button" class="btn btn-ghost btn-sm" data-testid={`ws-${joined ? "leave" : "join"}-${h}`} title={t(joined ? "action.workspace.leaveDiscussion.description" : "action.workspace.joinDiscussion.description")} onClick={() => membership(r, !joined)}>
                    {t(joined ? "workspace.detail.leave" : "workspace.detail.join")}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {mayAdd && (
        <form class="ws-add" onSubmit={add}>
          <input class="input" data-testid={`ws-new-${kind.type}`} aria-label={t(kind.add)} placeholder={t(kind.placeholder)} value={name} disabled={busy} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <button type="submit" class="btn btn-sm" data-testid={`ws-add-${kind.type}`} disabled={busy || !name.trim()}>
            {busy ? <Spinner /> : <Icon name="plus" size="sm" />}
            {t(kind.add)}
          </button>
        </form>
      )}
    </section>
  );
}

function MemberLine({ row }: { row: Row }) {
  const uid = hexOf(row.userId);
  const name = usePersonName(uid);
  const at = num(row.addedAt ?? row.createdAt);
  return (
    <li class="list-item" data-testid={`ws-member-${uid}`}>
      <Avatar name={name} />
      <div class="list-item-main">
        <span class="list-item-title">{name}</span>
        {at ? <span class="list-item-meta">{t("members.joined", { date: relativeTime(at) })}</span> : null}
      </div>
      <span class="badge">{t("members.role", { role: text(row.role) || "member" })}</span>
    </li>
  );
}

export function WorkspaceDetail() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.subject;
  const [ws, setWs] = useState<Row | null | undefined>();
  const [rules, setRules] = useState<Row | undefined>();
  const [rows, setRows] = useState<Row[] | undefined>();
  const [confirm, setConfirm] = useState(false);
  // The workspace last shown, so that its disappearance is no error.
  const shown = useRef<string | undefined>();
  if (ws) shown.current = hash;
  useEffect(() => {
    if (!hash) return;
    rpc("workspace.get", [hx(hash)]).then(([e, d]) => {
      if (e === undefined) return setWs(d as Row);
      // Deleted here or by another member while shown: the panel goes.
      if ((e as { code?: unknown } | undefined)?.code === 404 && shown.current === hash) return closeAside();
      setWs(null);
      showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `workspace.get: ${errorText(e)}` });
    });
    rpc("schema.temporal", ["workspace_members", hx(hash)]).then(([e, d]) => setRows(e === undefined && Array.isArray(d) ? (d as Row[]).filter((r) => r.removedAt === undefined) : undefined));
  }, [hash, s.documentsChangedAt]);
  // The workspace's own rules; the schema's while it carries none.
  useEffect(() => {
    if (!ws) return;
    if (ws.write && typeof ws.write === "object") return setRules(ws.write as Row);
    rpc("schema.writeRules", ["workspace"]).then(([e, d]) => e === undefined && setRules(d as Row));
  }, [ws]);

  const actor = { ...actorIn(ws ?? undefined, me?.uid ?? ""), rules };
  const may = (field: string) => !!rules && allows(fieldRule(rules, field), actor);
  const mayPublish = !!ws && (hexOf(ws.uid) === me?.uid || actor.roles.has("owner") || actor.roles.has("admin"));
  const mayRules = may("write") || actor.roles.has("admin");
  const members = rows?.length ? rows : ((ws?.members as Row[] | undefined) ?? []);
  const name = text(ws?.name);
  const logo = hexOf((ws?.avatar as Row | undefined)?.hash);

  const remove = async () => {
    if (!me || !hash) return;
    const r = await deleteDocument(me.uid, hash);
    setConfirm(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("rpcError.deleteWorkspace"), details: errorText(r.error) });
    closeAside();
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  const action = (id: string, icon: IconName, label: string, state: string) => (
    <button type="button" class="btn btn-sm" data-testid={`ws-${id}`} onClick={() => openModal(state, hash)}>
      <Icon name={icon} size="sm" />
      {label}
    </button>
  );

  return (
    <Aside title={t("schema.workspace.label")} testId="workspace-detail">
      {ws === null ? (
        <p class="text-muted">{t("rpcError.unknownError")}</p>
      ) : !ws || !me ? (
        <SkeletonList rows={3} />
      ) : (
        <div class="stack">
          <div class="detail-head">
            <Avatar size="lg" name={name} src={logo ? imageUrl(logo, "square100") : undefined} />
            <div class="list-item-main">
              <h3 class="detail-name" data-testid="ws-name">{name}</h3>
              <span class="list-item-meta">{t("workspace.detail.memberCount", { count: wsMembers(ws).length })}</span>
            </div>
          </div>
          {ws.description ? <p class="detail-description" data-testid="ws-description">{text(ws.description)}</p> : null}
          <div class="ws-actions">
            {may("name") && action("edit", "edit", t("workspace.detail.edit"), "modal:WorkspaceComposer")}
            {action("members", "users", t("workspace.detail.members"), "modal:MembersPanel")}
            {may("alwaysOn") && action("always-on", "monitor", t("workspace.detail.alwaysOn"), "modal:AlwaysOnPanel")}
            {mayRules && action("rules", "shield", t("workspace.detail.rules"), "modal:WorkspaceRules")}
            {mayPublish && action("public", "sparkle", t("workspace.detail.publicProfile"), "modal:WorkspacePublicComposer")}
            {may("members") && action("transfer", "user", t("members.transfer.title"), "modal:TransferOwnership")}
          </div>
          {KINDS.map((k) => (
            <Children kind={k} ws={hash!} me={me.uid} actor={actor} changedAt={s.documentsChangedAt} />
          ))}
          <section class="ws-section">
            <h4 class="section-title">{t("workspace.detail.memberCount", { count: members.length })}</h4>
            <ul class="list" data-testid="ws-members-list">
              {members.map((m) => (
                <MemberLine row={m} />
              ))}
            </ul>
          </section>
          {may("$delete") && (
            <button type="button" class="btn btn-danger btn-sm detail-delete" data-testid="ws-delete" onClick={() => setConfirm(true)}>
              <Icon name="trash" size="sm" />
              {t("workspace.detail.delete.button")}
            </button>
          )}
        </div>
      )}
      {confirm && (
        <Dialog
          title={t("workspace.detail.delete.title")}
          onClose={() => setConfirm(false)}
          testId="ws-delete-dialog"
          footer={
            <>
              <button type="button" class="btn" onClick={() => setConfirm(false)}>{t("common.cancel")}</button>
              <button type="button" class="btn btn-danger" data-testid="ws-delete-confirm" onClick={remove}>{t("common.delete")}</button>
            </>
          }
        >
          <p>{t("workspace.detail.delete.message", { name })}</p>
        </Dialog>
      )}
    </Aside>
  );
}
