// Making a workspace, or editing the one in view (the dialog's subject): the
// workspace type's schema form (name, description) with the logo chosen as
// a picture; a new workspace carries its type's write rules and its maker
// as an admin, the role that may rename it and manage its members.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal, openAside } from "../app/navigation";
import { rpc } from "../app/rpc";
import { hx, text, type Row } from "../discussions/data";
import { addDocument, contentOf, saveDocument } from "../forms/documents";
import { PictureField } from "../forms/PictureField";
import { SchemaForm, useSchemaForm } from "../forms/SchemaForm";
import { collect, fieldOfError, newDocumentBase, setPath, type FieldSpec, type Values } from "../forms/schema";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast, shown } from "../ui/toast";

const OPTIONS = { widgets: { description: "textarea" as const }, omit: ["members", "alwaysOn"], order: ["avatar", "name", "description"] };

export function WorkspaceComposer() {
  const s = useAppState();
  const subject = s.modalSubject;
  const edit = !!subject;
  const me = activeIdentity(s);
  const form = useSchemaForm("workspace", { ...OPTIONS, editing: edit });
  const [row, setRow] = useState<Row | undefined>();
  const [values, setValues] = useState<Values>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!subject) return;
    rpc("workspace.get", [hx(subject)]).then(([e, d]) => {
      if (e !== undefined || !d) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `workspace.get: ${errorText(e)}` });
      setRow(d as Row);
      setValues(contentOf(d as Row));
    });
  }, [subject]);

  const change = (path: string, v: unknown) => {
    setValues((x) => setPath(x, path, v));
    setErrors({});
  };

  const save = async (e?: Event) => {
    e?.preventDefault();
    if (!form.spec || !me || busy) return;
    if (!String(values.name ?? "").trim()) return setErrors({ name: t("workspace.composer.nameRequired") });
    setBusy(true);
    const result = row
      ? await saveDocument(me.uid, hexOf(row.hash)!, collect(form.spec, values, contentOf(row)))
      : await addDocument(me.uid, "workspace", collect(form.spec, values, { ...newDocumentBase(form.spec), members: [{ userId: uidBytes(me.uid), role: "admin" }] }));
    setBusy(false);
    if (!result.ok) {
      const why = errorText(result.error);
      const field = fieldOfError(form.spec, why);
      const failed = msg(row ? "workspace.composer.updateFailed" : "workspace.composer.createFailed", { error: why });
      if (field) setErrors({ [field]: shown(failed) });
      showToast({ kind: "error", text: failed });
      return;
    }
    const made = hexOf(result.data);
    closeModal();
    if (!row && made) openAside("aside:WorkspaceDetail", made);
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  const renderLogo = (f: FieldSpec) => (
    <PictureField id={`field-${f.path}`} testId="ws-logo" value={values.avatar} name={text(values.name)} disabled={busy} uploadingText={t("workspace.composer.uploading")} onChange={(v) => change("avatar", v)} />
  );

  const ready = form.spec && (!edit || row);
  return (
    <Dialog
      title={t(edit ? "workspace.composer.editTitle" : "workspace.composer.createTitle")}
      onClose={closeModal}
      testId="workspace-composer"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" data-testid="ws-composer-cancel" disabled={busy} onClick={closeModal}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="ws-composer-form" class="btn btn-primary" data-testid="ws-composer-save" disabled={!ready || busy || !me}>
            {busy && <Spinner />}
            {busy ? t(edit ? "workspace.composer.updating" : "workspace.composer.creating") : t(edit ? "workspace.composer.submitUpdate" : "workspace.composer.submitCreate")}
          </button>
        </>
      }
    >
      {!me ? (
        <p class="text-muted">{t("workspace.composer.loginRequired")}</p>
      ) : form.error ? (
        <p class="field-error" role="alert">{form.error}</p>
      ) : !ready ? (
        <SkeletonList rows={3} />
      ) : (
        <form id="ws-composer-form" data-testid="ws-composer-form" onSubmit={save} noValidate>
          <SchemaForm spec={form.spec!} values={values} errors={errors} disabled={busy} onChange={change} renderFile={renderLogo} />
        </form>
      )}
    </Dialog>
  );
}
