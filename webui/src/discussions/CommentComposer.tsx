// Writing a comment, a reply or an edit: the text, files by the picker, a
// drop on the window or the page's file input, each shown while it uploads.
// New comments carry the comment type's write rules; what is offered
// follows those rules (an edit only of one's own).
import { useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { FileRecord } from "../bridge/commands";
import { chars } from "../app/text";
import { Hash, hexOf } from "../bridge/hash";
import { addDocument, contentOf, saveDocument } from "../forms/documents";
import { useSchemaForm } from "../forms/SchemaForm";
import { newDocumentBase } from "../forms/schema";
import { t } from "../i18n";
import { Icon } from "../ui/Icon";
import { ProgressBar, Spinner } from "../ui/parts";
import { useFilePick } from "../ui/file_pick";
import { errorText, msg, showToast } from "../ui/toast";
import { hx, text, type Row } from "./data";
import { usePersonName } from "./CommentItem";

// The comment type's limit on its text, in characters as the store counts
// them (code points); a longer text is refused, never cut.
export const COMMENT_MAX = 8192;
// What is left shows once this close to the limit.
const NEAR = 1000;

// `ensureDiscussion`: where a document's comments have no discussion yet,
// the first comment makes it.
export function CommentComposer({ uid, discussion, replyTo, editing, onDone, ensureDiscussion }: { uid: string; discussion: string; replyTo?: Row; editing?: Row; onDone: () => void; ensureDiscussion?: () => Promise<string | undefined> }) {
  const form = useSchemaForm("comment");
  const [body, setBody] = useState("");
  const [files, setFiles] = useState<FileRecord[]>([]);
  const [sending, setSending] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const replyName = usePersonName(hexOf(replyTo?.uid));

  // The text to edit and the caret are in place as the composer shows the
  // edit or reply, not after the next paint: keys typed meanwhile would be
  // lost, or overwritten by the text arriving after them.
  useLayoutEffect(() => {
    if (editing) {
      setBody(text(editing.comment));
      area.current?.focus();
    }
  }, [editing]);
  useLayoutEffect(() => void (replyTo && area.current?.focus()), [replyTo]);

  // The dialog, the page input, or files dropped on the window while this
  // composer is shown.
  const { uploading, pick, onInput, input } = useFilePick({ take: (records) => setFiles((f) => [...f, ...records]), multiple: true, drops: true });

  const leftId = useId();
  const left = COMMENT_MAX - chars(body.trim());
  const over = left < 0;

  const send = async (e?: Event) => {
    e?.preventDefault();
    const comment = body.trim();
    if ((!comment && !files.length) || sending || over) return;
    setSending(true);
    const attached = files.map((f) => ({ hash: Hash.fromHex(f.hash), name: f.name, type: f.type, size: f.size }));
    let result;
    if (editing) {
      // The count of replies is the listing's, not the comment's.
      const { replyCount: _count, ...content } = contentOf(editing);
      content.comment = comment;
      if (attached.length) content.files = [...((content.files as unknown[]) ?? []), ...attached];
      result = await saveDocument(uid, hexOf(editing.hash)!, content);
    } else {
      // Every comment, a reply too, is the discussion's child and shared as
      // the discussion is: only so does it reach the other members. A reply
      // names the comment it answers; the top-level listing leaves it out.
      const target = replyTo || !ensureDiscussion ? discussion : await ensureDiscussion();
      if (!target) return setSending(false);
      const doc: Row = { ...(form.spec ? newDocumentBase(form.spec) : {}), comment, parent: hx(target), share: { ref: "parent" } };
      if (replyTo) doc.replyTo = hx(hexOf(replyTo.hash)!);
      if (attached.length) doc.files = attached;
      result = await addDocument(uid, "comment", doc);
    }
    setSending(false);
    if (!result.ok) {
      showToast({ kind: "error", text: msg(editing ? "comment.composer.editFailed" : "comment.composer.postFailed"), details: errorText(result.error) });
      return;
    }
    setBody("");
    setFiles([]);
    onDone();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) send(e);
    if (e.key === "Escape" && (editing || replyTo)) {
      setBody("");
      onDone();
    }
  };

  const busy = sending || uploading.length > 0;
  return (
    <form class="composer" data-testid="comment-composer" onSubmit={send}>
      {(replyTo || editing) && (
        <div class="composer-context" data-testid="composer-context">
          <Icon name={editing ? "edit" : "chevronRight"} size="sm" />
          <span>{editing ? t("discussion.detail.editingMessage") : t("comment.composer.replyingTo", { name: replyName })}</span>
          <span class="spacer" />
          <button type="button" class="icon-btn" aria-label={t("common.cancel")} title={t("common.cancel")} data-testid="composer-context-cancel" onClick={() => (setBody(""), onDone())}>
            <Icon name="close" size="sm" />
          </button>
        </div>
      )}
      {(files.length > 0 || uploading.length > 0) && (
        <div class="composer-files" data-testid="composer-files">
          {files.map((f, i) => (
            <span class="badge" data-testid={`composer-file-${f.hash}`}>
              {f.name}
              <button type="button" class="chip-remove" aria-label={t("common.remove")} title={t("common.remove")} onClick={() => setFiles(files.filter((_, j) => j !== i))}>
                <Icon name="close" size="sm" />
              </button>
            </span>
          ))}
          {uploading.length > 0 && (
            <div class="composer-upload" data-testid="composer-uploading">
              <ProgressBar label={t("schemaForm.submit.uploading")} />
            </div>
          )}
        </div>
      )}
      <div class="composer-row">
        <button type="button" class="icon-btn" data-testid="composer-attach" aria-label={t("discussion.detail.attach")} title={t("discussion.detail.attach")} disabled={busy} onClick={pick}>
          <Icon name="upload" />
        </button>
        <input ref={input} type="file" multiple hidden data-testid="composer-file-input" onChange={onInput} />
        <textarea
          ref={area}
          class="textarea composer-input"
          rows={1}
          data-testid="composer-input"
          aria-label={t("comment.composer.placeholder")}
          placeholder={editing ? t("discussion.detail.editPlaceholder") : t("comment.composer.placeholder")}
          value={body}
          aria-invalid={over}
          aria-describedby={leftId}
          onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)}
          onKeyDown={onKey}
        />
        <button type="submit" class="btn btn-primary" data-testid="composer-send" disabled={busy || over || (!body.trim() && !files.length)}>
          {sending ? <Spinner /> : null}
          {editing ? t("comment.composer.update") : t("comment.composer.post")}
        </button>
      </div>
      <span id={leftId} class={`composer-left${over ? " over" : ""}`} data-testid="composer-left" data-left={left} hidden={left > NEAR} aria-live="polite">
        {over ? t("comment.composer.charsOver", { count: -left }) : t("comment.composer.charsLeft", { count: left })}
      </span>
    </form>
  );
}
