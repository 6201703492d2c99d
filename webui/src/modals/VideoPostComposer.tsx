// A new video post in a channel ("channel:<hash>"), or a post edited
// ("post:<hash>"): the form of the video post type's schema (title,
// description, tags typed as a list), the video file and its poster
// uploaded with their progress. A post shares as its channel does; its card follows it.
import { useEffect, useRef, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { videoUrl } from "../bridge/media";
import { activeIdentity } from "../app/identity";
import { closeModal, openAside } from "../app/navigation";
import { rpc } from "../app/rpc";
import { ensureCard } from "../channels/media";
import { UploadField } from "../channels/UploadField";
import { hx, text, type Row } from "../discussions/data";
import { addDocument, contentOf, saveDocument } from "../forms/documents";
import { SchemaForm, useSchemaForm } from "../forms/SchemaForm";
import { collect, newDocumentBase, setPath, type FieldSpec, type Values } from "../forms/schema";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import "../channels/channels.css";

const OPTIONS = { widgets: { description: "textarea" as const, videoFile: "file" as const, bannerImage: "file" as const }, order: ["title", "description", "videoFile", "bannerImage", "tags"] };
const VIDEOS = ["mp4", "m4v", "webm", "mov", "mkv"];
const IMAGES = ["png", "jpg", "jpeg", "webp"];


// A save waits this long at most for a file's metadata, then goes without.
const PROBE_MS = 15_000;

// The length and size of a stored video, read from its metadata.
function probe(hash: string): Promise<{ duration?: number; resolution?: string }> {
  return new Promise((resolve) => {
    const v = document.createElement("video");
    v.preload = "metadata";
    v.muted = true;
    const end = (r: { duration?: number; resolution?: string }) => {
      clearTimeout(timer);
      v.onloadedmetadata = v.onerror = null;
      v.removeAttribute("src");
      v.load();
      resolve(r);
    };
    const timer = setTimeout(() => end({}), PROBE_MS);
    v.onloadedmetadata = () => end({ duration: Number.isFinite(v.duration) ? Math.round(v.duration * 10) / 10 : undefined, resolution: v.videoHeight ? `${v.videoWidth}x${v.videoHeight}` : undefined });
    v.onerror = () => end({});
    v.src = videoUrl(hash);
  });
}

export function VideoPostComposer() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [mode, subject] = (s.modalSubject ?? "").split(":");
  const editing = mode === "post" ? subject : undefined;
  const form = useSchemaForm("videoPost", { ...OPTIONS, editing: !!editing, placeholders: { tags: t("video.composer.tagPlaceholder") } });
  const [row, setRow] = useState<Row | undefined>();
  const [values, setValues] = useState<Values>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [uploading, setUploading] = useState(false);
  const channel = editing ? hexOf(row?.parent) : mode === "channel" ? subject : undefined;

  useEffect(() => {
    if (!editing) return;
    rpc("document.get", [hx(editing)]).then(([e, d]) => {
      if (e !== undefined || !d) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `document.get: ${errorText(e)}` });
      setRow(d as Row);
      setValues(d as Row);
    });
  }, [editing]);

  // A dropped video becomes the post's file, a dropped picture its poster.
  useEffect(() => {
    const onFiles = (e: Event) => {
      for (const r of (e as CustomEvent<{ hash: string; name: string; type: string }[]>).detail ?? []) {
        const file = { hash: hx(r.hash), name: r.name, type: r.type };
        if (r.type.startsWith("video/")) useVideo(file);
        else if (r.type.startsWith("image/")) change("bannerImage", file);
      }
    };
    window.addEventListener("ostrel-files", onFiles);
    return () => window.removeEventListener("ostrel-files", onFiles);
  }, []);

  const change = (path: string, v: unknown) => {
    setValues((x) => setPath(x, path, v));
    setErrors({});
  };

  // The chosen file's metadata as it is read: saving waits for it, so a
  // post saved at once still carries its length.
  const probing = useRef<{ hash: string; done: Promise<{ duration?: number; resolution?: string }> }>();
  const useVideo = (file: Row | undefined) => {
    change("videoFile", file);
    const hash = hexOf(file?.hash);
    if (!hash) return;
    const done = probe(hash);
    probing.current = { hash, done };
    void done.then((m) => {
      setValues((x) => (hexOf((x.videoFile as Row | undefined)?.hash) === hash ? setPath(x, "videoFile", { ...(x.videoFile as Row), ...m }) : x));
    });
  };

  const renderFile = (f: FieldSpec) =>
    f.path === "videoFile" ? (
      <UploadField id={`field-${f.path}`} testId="video-file" kind="video" value={values.videoFile} filters={VIDEOS} accept="video/*" hint={`${t("video.composer.dropVideo")} · ${t("video.composer.videoFormats")}`} uploadingText={t("video.composer.creating")} disabled={busy} onBusy={setUploading} onChange={useVideo} />
    ) : (
      <UploadField id={`field-${f.path}`} testId="video-banner" kind="poster" value={values[f.path]} filters={IMAGES} accept="image/*" hint={`${t("video.composer.dropBanner")} · ${t("video.composer.imageFormats")}`} uploadingText={t("channel.composer.uploading")} disabled={busy} onBusy={setUploading} onChange={(file) => change(f.path, file)} />
    );

  const save = async (e?: Event) => {
    e?.preventDefault();
    if (!form.spec || !me || busy || uploading) return;
    if (!channel) return setErrors({ form: t("video.composer.error.noChannel") });
    const missing = ["title", "description"].filter((k) => !String(values[k] ?? "").trim());
    if (!hexOf((values.videoFile as Row | undefined)?.hash)) missing.push("videoFile");
    if (missing.length) return setErrors(Object.fromEntries(missing.map((k) => [k, t("video.composer.error.required")])));
    setBusy(true);
    const base = row ? contentOf(row) : { ...newDocumentBase(form.spec), parent: hx(channel), share: { ref: "parent" } };
    const doc = collect(form.spec, values, base);
    // The file's length and size go with it; the form shows its name only.
    if (values.videoFile) {
      const file = values.videoFile as Row;
      const hash = hexOf(file.hash);
      const meta = probing.current?.hash === hash ? await probing.current!.done : {};
      doc.videoFile = { ...file, ...meta };
    }
    const result = editing ? await saveDocument(me.uid, editing, doc) : await addDocument(me.uid, "videoPost", doc);
    if (!result.ok) {
      setBusy(false);
      showToast({ kind: "error", text: msg(editing ? "video.composer.error.updateFailed" : "video.composer.error.createFailed", { error: errorText(result.error) }) });
      return;
    }
    const hash = editing ?? hexOf(result.data)!;
    await ensureCard(me.uid, hash);
    setBusy(false);
    closeModal();
    openAside("aside:VideoPost", hash);
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  const ready = form.spec && (!editing || row);
  return (
    <Dialog
      title={editing ? t("video.composer.titleEdit") : t("video.composer.titleCreate")}
      onClose={closeModal}
      testId="video-post-composer"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" data-testid="video-composer-cancel" disabled={busy} onClick={closeModal}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="video-composer-form" class="btn btn-primary" data-testid="video-composer-save" disabled={!ready || busy || uploading || !me}>
            {busy && <Spinner />}
            {busy ? t(editing ? "video.composer.updating" : "video.composer.creating") : t(editing ? "video.composer.submitUpdate" : "video.composer.submitCreate")}
          </button>
        </>
      }
    >
      {!me ? (
        <p class="text-muted">{t(editing ? "video.composer.error.notLoggedInEdit" : "video.composer.error.notLoggedInCreate")}</p>
      ) : form.error ? (
        <div class="banner banner-danger" role="alert">
          <span class="banner-text">{t(editing ? "video.composer.error.updateFailed" : "video.composer.error.createFailed", { error: form.error })}</span>
        </div>
      ) : !ready ? (
        <SkeletonList rows={4} />
      ) : (
        <form id="video-composer-form" data-testid="video-composer-form" class="stack" onSubmit={save} noValidate>
          <SchemaForm spec={form.spec!} values={values} errors={errors} disabled={busy} onChange={change} renderFile={renderFile} />
          {errors.form && (
            <p class="field-error" role="alert">
              {errors.form}
            </p>
          )}
        </form>
      )}
    </Dialog>
  );
}

