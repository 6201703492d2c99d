// One comment: its author, time, text (sanitised markdown), files (images at
// square100, opened at 720p; missing ones fetched with progress), its
// actions by the comment type's write rules, and its replies read one level
// at a time.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { identitiesOf } from "../app/identity";
import { openAside } from "../app/navigation";
import { rpc } from "../app/rpc";
import { relativeTime } from "../app/time";
import { deleteDocument } from "../forms/documents";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Markdown } from "../ui/Markdown";
import { Avatar, ProgressBar } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { hx, nameOf, num, replies, shortId, text, type Row } from "./data";

export function usePersonName(uid: string | undefined): string {
  const [name, setName] = useState("");
  useEffect(() => {
    if (!uid) return;
    let live = true;
    nameOf(uid).then((n) => live && setName(n));
    return () => void (live = false);
  }, [uid]);
  // Without a profile, the name the core knows the identity by.
  const known = uid ? identitiesOf(store.state).find((i) => i.uid === uid)?.name : undefined;
  return name || known || (uid ? shortId(uid) : "");
}

function FileView({ file }: { file: Row }) {
  const s = useAppState();
  const hash = hexOf(file.hash);
  const [missing, setMissing] = useState(false);
  if (!hash) return null;
  const type = text(file.type);
  const name = text(file.name);
  const progress = s.downloads[hash];
  const done = s.completedDownloads[hash];
  const fetch = async () => {
    store.update((st) => void (st.requestedDownloads = new Set([...st.requestedDownloads, hash])));
    const [e] = await rpc("transfer.add", [hx(hash)]);
    if (e !== undefined) showToast({ kind: "error", text: msg("download.status.failed"), details: `transfer.add: ${errorText(e)}` });
  };
  if (type.startsWith("image/") && (!missing || done)) {
    return (
      <a class="comment-image" href={imageUrl(hash, "720p", done)} target="_blank" rel="noopener noreferrer" data-testid={`comment-image-${hash}`}>
        <img src={imageUrl(hash, "square100", done)} alt={name} loading="lazy" onError={() => setMissing(true)} />
      </a>
    );
  }
  const received = num(progress?.received ?? progress?.bytes);
  const total = num(progress?.total ?? progress?.size ?? file.size);
  return (
    <div class="comment-file" data-testid={`comment-file-${hash}`}>
      <Icon name={type.startsWith("image/") ? "image" : "upload"} size="sm" />
      <span class="comment-file-name">{name}</span>
      {progress ? (
        <ProgressBar value={total ? received / total : undefined} label={t("download.status.waiting")} />
      ) : (
        <button type="button" class="btn btn-sm" data-testid={`comment-file-fetch-${hash}`} onClick={fetch}>
          {t("download.status.retry")}
        </button>
      )}
    </div>
  );
}

export function CommentItem({ row, me, changedAt, onReply, onEdit, depth = 0 }: { row: Row; me: string; changedAt: number; onReply: (r: Row) => void; onEdit: (r: Row) => void; depth?: number }) {
  const hash = hexOf(row.hash)!;
  const author = hexOf(row.uid);
  const name = usePersonName(author);
  const own = author === me;
  const [thread, setThread] = useState<Row[] | undefined>();
  const [openThread, setOpenThread] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const files = Array.isArray(row.files) ? (row.files as Row[]) : [];

  useEffect(() => {
    if (!openThread) return;
    let live = true;
    replies(hash).then((r) => live && setThread(r));
    return () => void (live = false);
  }, [openThread, hash, changedAt]);

  const remove = async () => {
    const r = await deleteDocument(me, hash);
    setConfirm(false);
    if (!r.ok) showToast({ kind: "error", text: msg("discussion.detail.deleteMessageFailed"), details: errorText(r.error) });
  };

  return (
    <article class="comment" data-testid={`comment-${hash}`} data-depth={depth}>
      <button type="button" class="comment-avatar" data-testid={`comment-author-${hash}`} aria-label={name} onClick={() => author && openAside("aside:UserCard", author)}>
        <Avatar name={name} />
      </button>
      <div class="comment-main">
        <div class="comment-head">
          <span class="comment-name">{name}</span>
          <span class="comment-time">{relativeTime(num(row.createdAt))}</span>
        </div>
        <Markdown text={text(row.comment)} testId={`comment-text-${hash}`} />
        {files.length > 0 && (
          <div class="comment-files">
            {files.map((f) => (
              <FileView file={f} />
            ))}
          </div>
        )}
        <div class="comment-actions">
          {depth === 0 && (
            <button type="button" class="btn btn-ghost btn-sm" data-testid={`comment-reply-${hash}`} onClick={() => (onReply(row), setOpenThread(true))}>
              {t("comment.actions.reply")}
            </button>
          )}
          {own && (
            <button type="button" class="btn btn-ghost btn-sm" data-testid={`comment-edit-${hash}`} onClick={() => onEdit(row)}>
              {t("comment.actions.edit")}
            </button>
          )}
          {own && (
            <button type="button" class="btn btn-ghost btn-sm" data-testid={`comment-delete-${hash}`} onClick={() => setConfirm(true)}>
              {t("comment.actions.delete")}
            </button>
          )}
          {depth === 0 && (
            <button type="button" class="btn btn-ghost btn-sm" data-testid={`comment-thread-${hash}`} aria-expanded={openThread} onClick={() => setOpenThread(!openThread)}>
              <Icon name={openThread ? "chevronDown" : "chevronRight"} size="sm" />
              {t("comment.actions.replies")}
            </button>
          )}
        </div>
        {openThread && thread && thread.length > 0 && (
          <div class="comment-thread" data-testid={`comment-replies-${hash}`}>
            {thread.map((r) => (
              <CommentItem key={hexOf(r.hash)} row={r} me={me} changedAt={changedAt} onReply={onReply} onEdit={onEdit} depth={depth + 1} />
            ))}
          </div>
        )}
      </div>
      {confirm && (
        <Dialog
          title={t("discussion.detail.deleteMessageTitle")}
          onClose={() => setConfirm(false)}
          testId="comment-delete-dialog"
          footer={
            <>
              <button type="button" class="btn" onClick={() => setConfirm(false)}>{t("common.cancel")}</button>
              <button type="button" class="btn btn-danger" data-testid="comment-delete-confirm" onClick={remove}>{t("common.delete")}</button>
            </>
          }
        >
          <p>{t("discussion.detail.deleteMessageConfirm")}</p>
        </Dialog>
      )}
    </article>
  );
}
