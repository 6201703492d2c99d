// The frame of the album, music and presentation screens: the collections
// (the caller's, or one workspace's) beside the open one, a quick way to
// start a new one, and the open one's header with its members, edit (the
// type's schema form) and delete.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { Hash, hexOf } from "../bridge/hash";
import { openModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { saveDocument } from "../forms/documents";
import { SchemaForm, useSchemaForm } from "../forms/SchemaForm";
import { collect, newDocumentBase, setPath, type Values } from "../forms/schema";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon, type IconName } from "../ui/Icon";
import { EmptyState, SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast, type Message } from "../ui/toast";
import { currentRow, ITEMS, listCollections, newCollection, removeCollection, storedContent, text, type CollectionType, type Row } from "./data";
import "./media.css";

export interface CollectionTexts {
  title: string;
  empty: string;
  placeholder: string;
  count: (n: number) => string;
  noSelection: string;
  createFailed: Message;
  deleteFailed: string;
}

// Rows of the type (the children of `parent` when given), re-read when
// documents change; undefined while loading. Rows listed for another
// type, identity or parent are never shown for these: until the new list
// comes, the list is loading.
export function useCollections(type: CollectionType, uid: string | undefined, changedAt: number, parent?: string): Row[] | undefined {
  const asked = `${type} ${uid ?? ""} ${parent ?? ""}`;
  const [listed, setListed] = useState<{ asked: string; rows: Row[] }>();
  useEffect(() => {
    if (!uid) return;
    let live = true;
    listCollections(type, uid, parent).then((rows) => live && setListed({ asked, rows }));
    return () => void (live = false);
  }, [type, uid, changedAt, parent]);
  return listed?.asked === asked ? listed.rows : undefined;
}

// A view's collections and the open one: by membership, or the children of
// a workspace when another screen (the workspace's panel) opened one of
// them through `openCollection`.
export function useCollectionView(type: CollectionType, uid: string | undefined) {
  const s = useAppState();
  const [current, setCurrent] = useState<string | undefined>();
  const [parent, setParent] = useState<string | undefined>();
  useEffect(() => {
    const asked = s.openCollection;
    if (!asked) return;
    setCurrent(asked.hash);
    setParent(asked.parent);
    store.update((st) => void (st.openCollection = undefined));
  }, [s.openCollection]);
  const rows = useCollections(type, uid, s.documentsChangedAt, parent);
  const doc = rows?.find((r) => hexOf(r.hash) === current) ?? (current ? undefined : rows?.[0]);
  const list = { type, rows, current: doc ? hexOf(doc.hash) : undefined, onOpen: setCurrent, parent, onAll: () => (setParent(undefined), setCurrent(undefined)) };
  return { doc, list };
}

// The workspace a list is limited to, by name, with the way back to all.
function ParentChip({ parent, onAll }: { parent: string; onAll: () => void }) {
  const [name, setName] = useState("");
  useEffect(() => {
    let live = true;
    rpc("workspace.get", [Hash.fromHex(parent)]).then(([e, d]) => {
      if (!live) return;
      if (e !== undefined) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `workspace.get: ${errorText(e)}` });
      setName(text((d as Row | undefined)?.name));
    });
    return () => void (live = false);
  }, [parent]);
  return (
    <div class="media-parent" data-testid="collection-parent" data-parent={parent}>
      <Icon name="briefcase" size="sm" />
      <span class="media-parent-name">{name || t("common.unknown")}</span>
      <button type="button" class="icon-btn" data-testid="collection-parent-clear" aria-label={t("common.close")} title={t("common.close")} onClick={onAll}>
        <Icon name="close" size="sm" />
      </button>
    </div>
  );
}

const touched = () => store.update((s) => void (s.documentsChangedAt = Date.now()));

export function CollectionList({ type, uid, rows, current, onOpen, icon, texts, parent, onAll, actions }: { type: CollectionType; uid: string; rows: Row[] | undefined; current?: string; onOpen: (hash: string) => void; icon: IconName; texts: CollectionTexts; parent?: string; onAll?: () => void; actions?: ComponentChildren }) {
  const form = useSchemaForm(type);
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const create = async (e: Event) => {
    e.preventDefault();
    const n = name.trim();
    if (!n || busy || !form.spec) return;
    setBusy(true);
    const base = newDocumentBase(form.spec);
    // Made in the workspace whose children are listed.
    if (parent) base.parent = Hash.fromHex(parent);
    const r = await newCollection(uid, type, base, n);
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: texts.createFailed, details: errorText(r.error) });
    setName("");
    const made = hexOf(r.data) ?? hexOf((r.data as Row | undefined)?.hash);
    if (made) onOpen(made);
    touched();
  };
  return (
    <section class="media-list" data-testid={`${type}-list`}>
      <header class="media-list-header">
        <h2 class="section-title">{texts.title}</h2>
        {actions && <span class="spacer" />}
        {actions}
      </header>
      {parent && <ParentChip parent={parent} onAll={onAll ?? (() => {})} />}
      <form class="media-create" onSubmit={create}>
        <input class="input" data-testid={`${type}-new-name`} aria-label={texts.placeholder} placeholder={texts.placeholder} value={name} maxLength={256} disabled={busy} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button type="submit" class="icon-btn" data-testid={`${type}-create`} aria-label={t("common.create")} title={t("common.create")} disabled={busy || !name.trim() || !form.spec}>
          {busy ? <Spinner /> : <Icon name="plus" />}
        </button>
      </form>
      {!rows ? (
        <SkeletonList rows={4} />
      ) : rows.length === 0 ? (
        <EmptyState icon={icon} title={texts.empty} testId={`${type}-list-empty`} />
      ) : (
        <ul class="list media-rows">
          {rows.map((d) => {
            const h = hexOf(d.hash)!;
            const workspace = text(d.workspaceName);
            const n = Array.isArray(d[ITEMS[type]]) ? (d[ITEMS[type]] as unknown[]).length : 0;
            return (
              <li>
                <button type="button" class="list-item" aria-current={h === current ? "true" : undefined} data-testid={`${type}-row-${h}`} onClick={() => onOpen(h)}>
                  <span class="media-row-icon" aria-hidden="true">
                    <Icon name={icon} />
                  </span>
                  <div class="list-item-main">
                    <span class="list-item-title">{text(d.name) || t("common.unknown")}</span>
                    <span class="list-item-meta">
                      {texts.count(n)}
                      {workspace && !parent ? ` · ${workspace}` : ""}
                    </span>
                  </div>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

// The open collection's header: name, description, and its actions.
export function CollectionHeader({ type, uid, doc, children, membersLabel }: { type: CollectionType; uid: string; doc: Row; children?: ComponentChildren; membersLabel: string }) {
  const hash = hexOf(doc.hash)!;
  const [editing, setEditing] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const description = text(doc.description);
  return (
    <header class="media-head">
      <div class="media-head-text">
        <h1 class="media-title" data-testid={`${type}-title`}>{text(doc.name) || t("common.unknown")}</h1>
        {description && <p class="media-description">{description}</p>}
      </div>
      <span class="spacer" />
      {children}
      <button type="button" class="btn btn-sm" data-testid={`${type}-members`} onClick={() => openModal("modal:MembersPanel", hash)}>
        <Icon name="users" size="sm" />
        {membersLabel}
      </button>
      <button type="button" class="icon-btn" data-testid={`${type}-edit`} aria-label={t("common.edit")} title={t("common.edit")} onClick={() => setEditing(true)}>
        <Icon name="edit" />
      </button>
      <button type="button" class="icon-btn" data-testid={`${type}-delete`} aria-label={t("common.delete")} title={t("common.delete")} onClick={() => setDeleting(true)}>
        <Icon name="trash" />
      </button>
      {editing && <EditDialog type={type} uid={uid} doc={doc} onClose={() => setEditing(false)} />}
      {deleting && <DeleteDialog type={type} uid={uid} doc={doc} onClose={() => setDeleting(false)} />}
    </header>
  );
}

function EditDialog({ type, uid, doc, onClose }: { type: CollectionType; uid: string; doc: Row; onClose: () => void }) {
  const form = useSchemaForm(type, { widgets: { description: "textarea" }, omit: ["cover", "members", "parent", "write", "read", ITEMS[type], "settings", "overview"], order: ["name", "description", "tags"], editing: true });
  // The form starts from the document as stored now: the page's copy may
  // not have the version a save just made yet, and a form opened from it
  // would show, and save again, what that save changed.
  const [stored, setStored] = useState<Row | undefined>();
  const [values, setValues] = useState<Values>({});
  const [error, setError] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  // Read once, as the dialog opens: a later copy must not replace what is being typed.
  useEffect(() => {
    let live = true;
    currentRow(uid, type, doc).then((row) => {
      if (!live) return;
      const content = storedContent(row);
      setStored(content);
      setValues(content);
    });
    return () => void (live = false);
  }, []);
  const save = async (e?: Event) => {
    e?.preventDefault();
    if (!form.spec || !stored || busy) return;
    if (!String(values.name ?? "").trim()) return setError({ name: t("media.nameRequired") });
    setBusy(true);
    const r = await saveDocument(uid, hexOf(doc.hash)!, collect(form.spec, values, stored));
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: errorText(r.error) });
    touched();
    onClose();
  };
  return (
    <Dialog
      title={t("common.edit")}
      onClose={onClose}
      testId={`${type}-edit-dialog`}
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" disabled={busy} onClick={onClose}>{t("common.cancel")}</button>
          <button type="submit" form={`${type}-edit-form`} class="btn btn-primary" data-testid={`${type}-edit-save`} disabled={busy || !form.spec || !stored}>
            {busy && <Spinner />}
            {t("common.save")}
          </button>
        </>
      }
    >
      {!form.spec || !stored ? (
        <SkeletonList rows={2} />
      ) : (
        <form id={`${type}-edit-form`} onSubmit={save} noValidate>
          <SchemaForm spec={form.spec} values={values} errors={error} disabled={busy} onChange={(path, v) => (setValues((x) => setPath(x, path, v)), setError({}))} />
        </form>
      )}
    </Dialog>
  );
}

const DELETE_FAILED: Record<CollectionType, string> = {
  album: "albums.error.delete",
  playlist: "music.error.deletePlaylist",
  presentation: "presentations.error.delete",
};
const DELETE_CONFIRM: Record<CollectionType, () => string> = {
  album: () => t("schema.album.action.delete.confirm"),
  playlist: () => t("schema.playlist.action.delete.confirm"),
  presentation: () => t("schema.presentation.action.delete.confirm"),
};

function DeleteDialog({ type, uid, doc, onClose }: { type: CollectionType; uid: string; doc: Row; onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    const r = await removeCollection(uid, doc);
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg(DELETE_FAILED[type]), details: errorText(r.error) });
    touched();
    onClose();
  };
  return (
    <Dialog
      title={t("common.delete")}
      onClose={onClose}
      testId={`${type}-delete-dialog`}
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" disabled={busy} onClick={onClose}>{t("common.cancel")}</button>
          <button type="button" class="btn btn-danger" data-testid={`${type}-delete-confirm`} disabled={busy} onClick={confirm}>
            {busy && <Spinner />}
            {t("common.delete")}
          </button>
        </>
      }
    >
      <p>{DELETE_CONFIRM[type]()}</p>
    </Dialog>
  );
}

// Nothing chosen yet.
export function NoneChosen({ icon, text: body }: { icon: IconName; text: string }) {
  return (
    <div class="media-none">
      <EmptyState icon={icon} title={body} />
    </div>
  );
}
