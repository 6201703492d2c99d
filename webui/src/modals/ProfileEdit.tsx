// The profile editor: this identity's profile (profile.get) in the form
// built from the profile type's schema, the picture chosen with the file
// dialog (or a page file input) and shown at square100, saved through
// document.add or document.save.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { addDocument, contentOf, saveDocument } from "../forms/documents";
import { PictureField } from "../forms/PictureField";
import { SchemaForm, useSchemaForm } from "../forms/SchemaForm";
import { collect, fieldOfError, missingRequired, newDocumentBase, setPath, type FieldSpec, type Values } from "../forms/schema";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, showToast } from "../ui/toast";

// The picture first, then the names and status, the longer bio last.
const FORM_OPTIONS = { widgets: { brief: "textarea" as const, image: "image" as const }, order: ["image", "alias", "status", "firstname", "lastname", "brief"] };

type Loaded = { row: Record<string, unknown> | null } | { error: string };

export function ProfileEdit() {
  const s = useAppState();
  const me = activeIdentity(s);
  const form = useSchemaForm("profile", FORM_OPTIONS);
  const [loaded, setLoaded] = useState<Loaded | undefined>();
  const [values, setValues] = useState<Values>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [formError, setFormError] = useState<string | undefined>();
  const [busy, setBusy] = useState<"saving" | "uploading" | undefined>();

  useEffect(() => {
    if (!me) return;
    rpc("profile.get", [uidBytes(me.uid)]).then(([error, data]) => {
      if (error !== undefined) {
        console.error("profile.get failed:", error);
        setLoaded({ error: errorText(error) });
        return;
      }
      const row = data && typeof data === "object" ? (data as Record<string, unknown>) : null;
      setLoaded({ row });
      if (row) setValues(contentOf(row));
    });
  }, [me?.uid]);

  const change = (path: string, value: unknown) => {
    setValues((v) => setPath(v, path, value));
    if (errors[path]) setErrors((e) => ({ ...e, [path]: "" }));
  };

  const renderPicture = (f: FieldSpec) => (
    <PictureField id={`field-${f.path}`} testId="profile-picture" value={values.image} name={typeof values.alias === "string" ? values.alias : me?.name} disabled={busy === "saving"} uploadingText={t("profile.edit.uploading")} onChange={(v) => change("image", v)} />
  );

  const save = async (e?: Event) => {
    e?.preventDefault();
    if (!form.spec || !me || !loaded || "error" in loaded) return;
    const missing = missingRequired(form.spec, values);
    if (missing.length) {
      setErrors(Object.fromEntries(missing.map((p) => [p, t("schemaForm.error.saveFailed", { error: "—" })])));
      return;
    }
    setBusy("saving");
    setFormError(undefined);
    const base = loaded.row ? contentOf(loaded.row) : newDocumentBase(form.spec);
    const doc = collect(form.spec, values, base);
    const result = loaded.row ? await saveDocument(me.uid, hexOf(loaded.row.hash)!, doc) : await addDocument(me.uid, "profile", doc);
    setBusy(undefined);
    if (result.ok) {
      closeModal();
      return;
    }
    const text = errorText(result.error);
    const field = fieldOfError(form.spec, text);
    const message = t("schemaForm.error.saveFailed", { error: text });
    if (field) setErrors((v) => ({ ...v, [field]: message }));
    else setFormError(message);
    showToast({ kind: "error", text: t("schemaForm.error.saveFailed", { error: "" }).replace(/[:\s]+$/, ""), details: text });
  };

  const ready = form.spec && loaded && !("error" in loaded);
  // Once the form is there, typing goes to the display name, unless a
  // field already has the caret; from the moment it shows, not after the
  // next paint.
  useLayoutEffect(() => {
    const at = document.activeElement;
    if (ready && !at?.matches("input, textarea, select")) document.getElementById("field-alias")?.focus();
  }, [!!ready]);
  const failed = form.error ?? (loaded && "error" in loaded ? loaded.error : undefined);

  return (
    <Dialog
      title={t("profile.edit.title")}
      onClose={closeModal}
      testId="profile-edit"
      busy={busy === "saving"}
      footer={
        <>
          <button type="button" class="btn" data-testid="profile-cancel" disabled={busy === "saving"} onClick={closeModal}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="profile-edit-form" class="btn btn-primary" data-testid="profile-save" disabled={!ready || !!busy}>
            {busy === "saving" && <Spinner />}
            {busy === "saving" ? t("schemaForm.submit.saving") : t("profile.edit.save")}
          </button>
        </>
      }
    >
      {!me ? (
        <p class="text-muted">{t("splash.waitingIdentity.hint")}</p>
      ) : failed ? (
        <div class="banner banner-danger" role="alert" data-testid="profile-load-failed">
          <Icon name="alert" />
          <span class="banner-text">{t("schemaForm.error.saveFailed", { error: failed })}</span>
        </div>
      ) : !ready ? (
        <div aria-label={t("schemaForm.loadingSchema")}>
          <SkeletonList rows={4} />
        </div>
      ) : (
        <form id="profile-edit-form" data-testid="profile-edit-form" onSubmit={save} noValidate>
          <SchemaForm spec={form.spec!} values={values} errors={errors} onChange={change} disabled={busy === "saving"} renderFile={renderPicture} />
          {formError && (
            <p class="field-error" role="alert" data-testid="profile-form-error" style={{ marginTop: "12px" }}>
              {formError}
            </p>
          )}
        </form>
      )}
    </Dialog>
  );
}
