// One comment: its author, time, text (sanitised markdown), files (images at
// square100, opened at 720p; missing ones fetched with progress), its
// actions by the comment type's write rules, and its replies read one level
// at a time. A comment renders again only when it changes: a discussion
// holds thousands, and a page or a change must not redraw them all.
import { memo } from "preact/compat";
import { useEffect, useRef, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { identitiesOf } from "../app/identity";
import { openAside } from "../app/navigation";
import { rpc } from "../app/rpc";
import { everyMinute, relativeTime } from "../app/time";
import { deleteDocument } from "../forms/documents";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useLocale, useStoreValue } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Markdown } from "../ui/Markdown";
import { Avatar, ProgressBar } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { hx, knownName, num, replies, shortId, text, watchName, type Row } from "./data";

export function usePersonName(uid: string | undefined): string {
  // What is known already shows at once: a list of comments by the same
  // few people would otherwise render each row twice.
  const [name, setName] = useState(() => (uid ? knownName(uid) : ""));
  useEffect(() => {
    if (!uid) return;
    setName(knownName(uid));
    return watchName(uid, setName);
  }, [uid]);
  // Without a profile, the name the core knows the identity by.
  const known = uid ? identitiesOf(store.state).find((i) => i.uid === uid)?.name : undefined;
  return name || known || (uid ? shortId(uid) : "");
}

// A time shown relative to now ("5 minutes ago"), kept current.
function TimeAgo({ at }: { at: number }) {
  const [, tick] = useState(0);
  useEffect(() => everyMinute(() => tick((n) => n + 1)), []);
  return <span class="comment-time">{relativeTime(at)}</span>;
}

function FileView({ file }: { file: Row }) {
  const hash = hexOf(file.hash);
  const progress = useStoreValue((s) => (hash ? s.downloads[hash] : undefined));
  const done = useStoreValue((s) => (hash ? s.completedDownloads[hash] : undefined));
  const [missing, setMissing] = useState(false);
  if (!hash) return null;
  const type = text(file.type);
  const name = text(file.name);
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

interface CommentProps {
  row: Row;
  me: string;
  onReply: (r: Row) => void;
  onEdit: (r: Row) => void;
  depth?: number;
  // Shown marked (found by a search); `markReply`: the reply to mark in
  // its thread, which then opens.
  marked?: boolean;
  markReply?: string;
}

// The replies to one comment, read again when documents change; `mark`
// is scrolled into view once it shows.
function Replies({ hash, me, onReply, onEdit, mark, onCount }: { hash: string; me: string; onReply: (r: Row) => void; onEdit: (r: Row) => void; mark?: string; onCount: (n: number) => void }) {
  const changedAt = useStoreValue((s) => s.documentsChangedAt);
  const [thread, setThread] = useState<Row[] | undefined>();
  const box = useRef<HTMLDivElement>(null);
  const shownMark = useRef<string | undefined>();
  useEffect(() => {
    let live = true;
    replies(hash).then((r) => {
      if (!live) return;
      setThread(r);
      onCount(r.length);
    });
    return () => void (live = false);
  }, [hash, changedAt]);
  useEffect(() => {
    if (!mark || shownMark.current === mark) return;
    const el = box.current?.querySelector(`[data-testid="comment-${mark}"]`);
    if (!el) return;
    shownMark.current = mark;
    el.scrollIntoView({ block: "center" });
  }, [thread, mark]);
  if (!thread?.length) return null;
  return (
    <div class="comment-thread" data-testid={`comment-replies-${hash}`} ref={box}>
      {thread.map((r) => {
        const h = hexOf(r.hash)!;
        return <CommentItem key={h} row={r} me={me} onReply={onReply} onEdit={onEdit} depth={1} marked={h === mark} />;
      })}
    </div>
  );
}

function CommentView({ row, me, onReply, onEdit, depth = 0, marked, markReply }: CommentProps) {
  // Held back from the tree's renders, so it follows the language itself.
  useLocale();
  const hash = hexOf(row.hash)!;
  const author = hexOf(row.uid);
  const name = usePersonName(author);
  const own = author === me;
  const [openThread, setOpenThread] = useState(!!markReply);
  // The thread's own count once it is read; the listing's until then.
  const [count, setCount] = useState<number | undefined>();
  const [confirm, setConfirm] = useState(false);
  const files = Array.isArray(row.files) ? (row.files as Row[]) : [];
  useEffect(() => void (markReply && setOpenThread(true)), [markReply]);
  const replyCount = count ?? num(row.replyCount);

  const remove = async () => {
    const r = await deleteDocument(me, hash);
    setConfirm(false);
    if (!r.ok) showToast({ kind: "error", text: msg("discussion.detail.deleteMessageFailed"), details: errorText(r.error) });
  };

  return (
    <article class={`comment${marked ? " comment-marked" : ""}`} data-testid={`comment-${hash}`} data-depth={depth} data-marked={marked ? "true" : undefined} tabIndex={marked ? -1 : undefined}>
      <button type="button" class="comment-avatar" data-testid={`comment-author-${hash}`} aria-label={name} onClick={() => author && openAside("aside:UserCard", author)}>
        <Avatar name={name} />
      </button>
      <div class="comment-main">
        <div class="comment-head">
          <span class="comment-name">{name}</span>
          <TimeAgo at={num(row.createdAt)} />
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
          {depth === 0 && replyCount > 0 && (
            <button type="button" class="btn btn-ghost btn-sm" data-testid={`comment-thread-${hash}`} data-count={replyCount} aria-expanded={openThread} onClick={() => setOpenThread(!openThread)}>
              <Icon name={openThread ? "chevronDown" : "chevronRight"} size="sm" />
              {t("comment.actions.repliesCount", { count: replyCount })}
            </button>
          )}
        </div>
        {openThread && <Replies hash={hash} me={me} onReply={onReply} onEdit={onEdit} mark={markReply} onCount={setCount} />}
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

// The same version of a comment: a listing read again hands over new
// objects for the same rows.
function sameRow(a: Row, b: Row): boolean {
  return a === b || (hexOf(a.hash) === hexOf(b.hash) && num(a.updatedAt) === num(b.updatedAt) && a.comment === b.comment && num(a.replyCount) === num(b.replyCount));
}

export const CommentItem = memo(CommentView, (a, b) => sameRow(a.row, b.row) && a.me === b.me && a.onReply === b.onReply && a.onEdit === b.onEdit && a.depth === b.depth && a.marked === b.marked && a.markReply === b.markReply);
