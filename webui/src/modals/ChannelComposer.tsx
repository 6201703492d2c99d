// A new channel, or the channel in the dialog's subject edited: the form of
// the channel type's schema (name, description), its avatar and banner
// uploads, and whether it is public. After the save the cards of the
// channel and of its videos follow it, so a public channel is announced and
// a channel made private is withdrawn.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal, openAside } from "../app/navigation";
import { rpc } from "../app/rpc";
import { ensureCard, isPublic } from "../channels/media";
import { withPublic } from "../channels/text";
import { UploadField } from "../channels/UploadField";
import { hx, list, type Row } from "../discussions/data";
import { addDocument, contentOf, saveDocument } from "../forms/documents";
import { SchemaForm, useSchemaForm } from "../forms/SchemaForm";
import { collect, newDocumentBase, setPath, type FieldSpec, type Values } from "../forms/schema";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import "../channels/channels.css";

const OPTIONS = { widgets: { description: "textarea" as const, avatar: "file" as const, banner: "file" as const }, omit: ["members"], order: ["name", "description", "avatar", "banner"] };
const IMAGES = ["png", "jpg", "jpeg", "webp"];


export function ChannelComposer() {
  const s = useAppState();
  const me = activeIdentity(s);
  const subject = s.modalSubject;
  const form = useSchemaForm("channel", { ...OPTIONS, editing: !!subject });
  const [row, setRow] = useState<Row | undefined>();
  const [values, setValues] = useState<Values>({});
  const [pub, setPub] = useState(true);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [uploading, setUploading] = useState(false);

  useEffect(() => {
    if (!subject) return;
    rpc("document.get", [hx(subject)]).then(([e, d]) => {
      if (e !== undefined || !d) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `document.get: ${errorText(e)}` });
      setRow(d as Row);
      setValues(d as Row);
      setPub(isPublic(d as Row));
    });
  }, [subject]);

  const change = (path: string, v: unknown) => {
    setValues((x) => setPath(x, path, v));
    setErrors({});
  };

  const renderFile = (f: FieldSpec) => (
    <UploadField
      id={`field-${f.path}`}
      testId={`channel-${f.path}`}
      kind={f.path === "avatar" ? "avatar" : "poster"}
      value={values[f.path]}
      filters={IMAGES}
      accept="image/*"
      hint={t("video.composer.imageFormats")}
      uploadingText={t("channel.composer.uploading")}
      disabled={busy}
      onBusy={setUploading}
      onChange={(file) => change(f.path, file)}
    />
  );

  const save = async (e?: Event) => {
    e?.preventDefault();
    if (!form.spec || !me || busy || uploading) return;
    if (!String(values.name ?? "").trim()) return setErrors({ name: t("channel.composer.error.required") });
    setBusy(true);
    const base = row ? contentOf(row) : { ...newDocumentBase(form.spec), members: [{ userId: uidBytes(me.uid), role: "admin" }] };
    const doc = collect(form.spec, values, base);
    doc.share = withPublic(doc.share, pub);
    const result = subject ? await saveDocument(me.uid, subject, doc) : await addDocument(me.uid, "channel", doc);
    if (!result.ok) {
      setBusy(false);
      showToast({ kind: "error", text: msg(subject ? "channel.composer.error.updateFailed" : "channel.composer.error.createFailed", { error: errorText(result.error) }) });
      return;
    }
    const hash = subject ?? hexOf(result.data)!;
    await ensureCard(me.uid, hash);
    // The videos' cards follow the channel's sharing.
    if (subject) {
      for (const post of await list("videoPost.list", [{ parent: hx(hash), limit: 1000 }])) {
        if (hexOf(post.uid) === me.uid) await ensureCard(me.uid, hexOf(post.hash)!);
      }
    }
    setBusy(false);
    if (!subject) showToast({ kind: "success", text: msg("channel.card.created") });
    closeModal();
    openAside("aside:ChannelDetail", hash);
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  const ready = form.spec && (!subject || row);
  return (
    <Dialog
      title={subject ? t("channel.composer.titleEdit") : t("channel.composer.titleCreate")}
      onClose={closeModal}
      testId="channel-composer"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" data-testid="channel-composer-cancel" disabled={busy} onClick={closeModal}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="channel-composer-form" class="btn btn-primary" data-testid="channel-composer-save" disabled={!ready || busy || uploading || !me}>
            {busy && <Spinner />}
            {busy ? t(subject ? "channel.composer.updating" : "channel.composer.creating") : t(subject ? "channel.composer.submitUpdate" : "channel.composer.submitCreate")}
          </button>
        </>
      }
    >
      {!me ? (
        <p class="text-muted">{t(subject ? "channel.composer.error.notLoggedInEdit" : "channel.composer.error.notLoggedInCreate")}</p>
      ) : form.error ? (
        <div class="banner banner-danger" role="alert">
          <span class="banner-text">{t(subject ? "channel.composer.error.updateFailed" : "channel.composer.error.createFailed", { error: form.error })}</span>
        </div>
      ) : !ready ? (
        <SkeletonList rows={3} />
      ) : (
        <form id="channel-composer-form" data-testid="channel-composer-form" class="stack" onSubmit={save} noValidate>
          <SchemaForm spec={form.spec!} values={values} errors={errors} disabled={busy} onChange={change} renderFile={renderFile} />
          <fieldset class="fieldset share-choice" data-testid="channel-sharing">
            <legend>{t("channel.composer.sharing")}</legend>
            <label class="check">
              <input type="radio" name="channel-share" data-testid="channel-share-public" checked={pub} disabled={busy} onChange={() => setPub(true)} />
              <span>
                {t("share.control.public")}
                <span class="field-hint">{t("share.control.publicHint")}</span>
              </span>
            </label>
            <label class="check">
              <input type="radio" name="channel-share" data-testid="channel-share-private" checked={!pub} disabled={busy} onChange={() => setPub(false)} />
              <span>
                {t("share.control.private")}
                <span class="field-hint">{t("share.control.privateHint")}</span>
              </span>
            </label>
          </fieldset>
        </form>
      )}
    </Dialog>
  );
}
