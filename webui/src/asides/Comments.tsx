// The comments of a document (the panel's subject): the discussion hanging
// under it, or, before its first comment, none yet; the first comment makes
// the discussion.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { rpc } from "../app/rpc";
import { CommentComposer } from "../discussions/CommentComposer";
import { hx, type Row } from "../discussions/data";
import { addDocument } from "../forms/documents";
import { useSchemaForm } from "../forms/SchemaForm";
import { newDocumentBase } from "../forms/schema";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { EmptyState, SkeletonList } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { DiscussionThread } from "../views/DiscussionPage";
import { Aside } from "./Aside";

export function Comments() {
  const s = useAppState();
  const me = activeIdentity(s);
  const parent = s.subject;
  const form = useSchemaForm("discussion");
  // undefined: loading; null: no discussion yet.
  const [disc, setDisc] = useState<string | null | undefined>();
  useEffect(() => {
    if (!parent) return;
    rpc("discussion.getByParent", [hx(parent)]).then(([e, d]) => {
      if (e === undefined) return setDisc(hexOf((d as Row).hash) ?? null);
      const status = (e as { status?: number; code?: number })?.status ?? (e as { code?: number })?.code;
      if (status === 404 || /not found/i.test(errorText(e))) return setDisc(null);
      showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `discussion.getByParent: ${errorText(e)}` });
      setDisc(null);
    });
  }, [parent, s.documentsChangedAt]);

  // The first comment: the discussion under the document, then the comment in it.
  const [pendingDisc, setPendingDisc] = useState<string | undefined>();
  const ensure = async (): Promise<string | undefined> => {
    if (disc) return disc;
    if (pendingDisc) return pendingDisc;
    if (!me || !parent || !form.spec) return undefined;
    const r = await addDocument(me.uid, "discussion", { ...newDocumentBase(form.spec), name: t("comments.title"), parent: hx(parent), members: [{ userId: uidBytes(me.uid), role: "admin" }] });
    if (!r.ok) {
      showToast({ kind: "error", text: msg("discussion.composer.createFailed", { error: errorText(r.error) }) });
      return undefined;
    }
    const h = hexOf(r.data);
    setPendingDisc(h);
    return h;
  };

  return (
    <Aside title={t("comments.title")} testId="comments-panel">
      {!me || disc === undefined ? (
        <SkeletonList rows={3} />
      ) : disc ? (
        <DiscussionThread uid={me.uid} hash={disc} changedAt={s.documentsChangedAt} compact target={s.openComment} />
      ) : (
        <div class="disc-thread">
          <div class="disc-comments">
            <EmptyState icon="chat" title={t("discussion.detail.empty")} testId="comments-panel-empty" />
          </div>
          <CommentComposer uid={me.uid} discussion="" ensureDiscussion={ensure} onDone={() => {}} />
        </div>
      )}
    </Aside>
  );
}
