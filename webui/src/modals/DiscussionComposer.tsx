// Starting a discussion, or editing the open one (its subject): the form of
// the discussion type's schema (name and description), the new document
// with its type's write rules and its maker as the first admin.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal, openDiscussion } from "../app/navigation";
import { rpc } from "../app/rpc";
import { addDocument, contentOf, saveDocument } from "../forms/documents";
import { SchemaForm, useSchemaForm } from "../forms/SchemaForm";
import { collect, newDocumentBase, setPath, type Values } from "../forms/schema";
import { hx, type Row } from "../discussions/data";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";

const OPTIONS = { widgets: { description: "textarea" as const }, omit: ["avatar", "members", "parent", "write", "read"], order: ["name", "description"] };

export function DiscussionComposer() {
  const s = useAppState();
  const edit = !!s.modalSubject;
  const me = activeIdentity(s);
  const form = useSchemaForm("discussion", { ...OPTIONS, editing: edit });
  const [row, setRow] = useState<Row | undefined>();
  const [values, setValues] = useState<Values>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const subject = s.modalSubject;

  useEffect(() => {
    if (!subject) return;
    rpc("discussion.get", [hx(subject)]).then(([e, d]) => {
      if (e !== undefined || !d) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `discussion.get: ${errorText(e)}` });
      setRow(d as Row);
      setValues(contentOf(d as Row));
    });
  }, [subject]);

  const save = async (e?: Event) => {
    e?.preventDefault();
    if (!form.spec || !me || busy) return;
    if (!String(values.name ?? "").trim()) {
      setErrors({ name: t("discussion.composer.nameRequired") });
      return;
    }
    setBusy(true);
    const result = row
      ? await saveDocument(me.uid, hexOf(row.hash)!, collect(form.spec, values, contentOf(row)))
      : await addDocument(me.uid, "discussion", collect(form.spec, values, { ...newDocumentBase(form.spec), members: [{ userId: uidBytes(me.uid), role: "admin" }] }));
    setBusy(false);
    if (!result.ok) {
      const key = row ? "discussion.composer.updateFailed" : "discussion.composer.createFailed";
      showToast({ kind: "error", text: msg(key, { error: errorText(result.error) }) });
      return;
    }
    const made = hexOf(result.data) ?? hexOf((result.data as Row | undefined)?.hash);
    if (!row && made) openDiscussion(made);
    else closeModal();
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  const ready = form.spec && (!edit || row);
  return (
    <Dialog
      title={edit ? t("discussion.composer.editTitle") : t("discussion.composer.createTitle")}
      onClose={closeModal}
      testId="discussion-composer"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" data-testid="discussion-composer-cancel" disabled={busy} onClick={closeModal}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="discussion-composer-form" class="btn btn-primary" data-testid="discussion-composer-save" disabled={!ready || busy || !me}>
            {busy && <Spinner />}
            {busy ? t(edit ? "discussion.composer.updating" : "discussion.composer.creating") : t(edit ? "discussion.composer.updateButton" : "discussion.composer.createButton")}
          </button>
        </>
      }
    >
      {!me ? (
        <p class="text-muted">{t(edit ? "discussion.composer.loginToEdit" : "discussion.composer.loginToCreate")}</p>
      ) : !ready ? (
        <SkeletonList rows={2} />
      ) : (
        <form id="discussion-composer-form" data-testid="discussion-composer-form" onSubmit={save} noValidate>
          <SchemaForm
            spec={form.spec!}
            values={values}
            errors={errors}
            disabled={busy}
            onChange={(path, v) => {
              setValues((x) => setPath(x, path, v));
              setErrors({});
            }}
          />
        </form>
      )}
    </Dialog>
  );
}
