// The presentations: those the identity is a member of (or a workspace's)
// beside the open one, its slides in order (images by the picker, a drop or
// the page's file input; text slides written here), moved and removed, and
// shown full window in the presentation viewer; a presentation file (JSON)
// imported by the page's file input or a drop.
import { useEffect, useRef, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import type { FileRecord } from "../bridge/commands";
import { Hash, hexOf } from "../bridge/hash";
import { MEDIA_BASE } from "../bridge/media";
import { activeIdentity, uidBytes } from "../app/identity";
import { openModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { addDocument } from "../forms/documents";
import { t } from "../i18n";
import { CollectionHeader, CollectionList, NoneChosen, useCollectionView } from "../media/Collections";
import { isPresentationFile, readPresentationFile } from "../media/presentation_file";
import { failed, fileRef, moved, rowsOf, saveItems, useFileAdder, type Row } from "../media/data";
import { newSlide, SlideFace } from "../media/slides";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, ProgressBar, Spinner } from "../ui/parts";
import { msg, showToast } from "../ui/toast";

const TEXTS = () => ({
  title: t("presentations.title"),
  empty: t("presentations.empty"),
  placeholder: t("presentations.create.placeholder"),
  count: (count: number) => t("presentations.list.slideCount", { count }),
  noSelection: t("presentations.detail.noSelection"),
  createFailed: msg("presentations.error.create"),
  deleteFailed: t("presentations.error.delete"),
});

function TextSlideDialog({ onSave, onClose }: { onSave: (text: string) => void; onClose: () => void }) {
  const [body, setBody] = useState("");
  return (
    <Dialog
      title={t("media.textSlide")}
      onClose={onClose}
      testId="slide-text-dialog"
      footer={
        <>
          <button type="button" class="btn" onClick={onClose}>{t("common.cancel")}</button>
          <button type="button" class="btn btn-primary" data-testid="slide-text-save" disabled={!body.trim()} onClick={() => onSave(body.trim())}>
            {t("common.add")}
          </button>
        </>
      }
    >
      <textarea class="textarea slide-text-input" data-testid="slide-text-input" aria-label={t("media.textSlide")} value={body} maxLength={4000} onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} />
    </Dialog>
  );
}

function PresentationDetail({ uid, doc }: { uid: string; doc: Row }) {
  const slides = rowsOf(doc, "slides");
  const [writing, setWriting] = useState(false);
  const save = async (next: Row[], failKey = "rpcError.unknownError") => {
    const r = await saveItems(uid, doc, "slides", next);
    if (!r.ok) failed(failKey, r.error);
  };
  const add = (records: FileRecord[]) => {
    const images = records.filter((r) => r.type.startsWith("image/"));
    // Presentation files are imported by the page.
    for (const r of records) if (!r.type.startsWith("image/") && !isPresentationFile(r.name, r.type)) showToast({ kind: "error", text: msg("albums.error.notImage", { name: r.name }) });
    if (images.length) void save([...slides, ...images.map((f, i) => newSlide({ type: "image", file: fileRef(f) }, slides.length + i))]);
  };
  const files = useFileAdder(add);
  const hash = hexOf(doc.hash)!;

  return (
    <section class="media-detail" data-testid="presentation-detail">
      <CollectionHeader type="presentation" uid={uid} doc={doc} membersLabel={t("presentations.detail.members")}>
        <button type="button" class="btn btn-sm" data-testid="presentation-add-text" onClick={() => setWriting(true)}>
          <Icon name="edit" size="sm" />
          {t("media.textSlide")}
        </button>
        <button type="button" class="btn btn-sm" data-testid="presentation-add-slides" disabled={files.uploading.length > 0} onClick={files.pick}>
          <Icon name="plus" size="sm" />
          {t("schema.presentation.action.addSlide.label")}
        </button>
        <input ref={files.input} type="file" accept="image/*" multiple hidden data-testid="presentation-file-input" onChange={files.onInput} />
        <button type="button" class="btn btn-primary btn-sm" data-testid="presentation-present" disabled={!slides.length} onClick={() => openModal("modal:PresentationViewer", hash)}>
          <Icon name="play" size="sm" />
          {t("presentations.detail.present")}
        </button>
      </CollectionHeader>
      {files.uploading.length > 0 && (
        <div class="media-uploading" data-testid="presentation-uploading">
          <ProgressBar label={t("schemaForm.submit.uploading")} />
        </div>
      )}
      {slides.length === 0 ? (
        <div class="media-body">
          <EmptyState icon="presentation" title={t("presentations.detail.noSlides")} testId="presentation-empty" />
        </div>
      ) : (
        <ol class="slide-grid media-body" data-testid="presentation-slides">
          {slides.map((slide, i) => (
            <li class="slide-tile" data-testid={`slide-${i}`}>
              <span class="slide-number">{i + 1}</span>
              <div class="slide-thumb">
                <SlideFace slide={slide} size="720p" />
              </div>
              <div class="photo-actions">
                <button type="button" class="icon-btn" data-testid={`slide-up-${i}`} aria-label={t("media.moveEarlier")} title={t("media.moveEarlier")} disabled={i === 0} onClick={() => save(moved(slides, i, -1))}>
                  <Icon name="chevronLeft" size="sm" />
                </button>
                <button type="button" class="icon-btn" data-testid={`slide-down-${i}`} aria-label={t("media.moveLater")} title={t("media.moveLater")} disabled={i === slides.length - 1} onClick={() => save(moved(slides, i, 1))}>
                  <Icon name="chevronRight" size="sm" />
                </button>
                <button type="button" class="icon-btn" data-testid={`slide-remove-${i}`} aria-label={t("schema.presentation.action.removeSlide.label")} title={t("schema.presentation.action.removeSlide.label")} onClick={() => save(slides.filter((_, j) => j !== i))}>
                  <Icon name="trash" size="sm" />
                </button>
              </div>
            </li>
          ))}
        </ol>
      )}
      {writing && (
        <TextSlideDialog
          onClose={() => setWriting(false)}
          onSave={(body) => {
            setWriting(false);
            void save([...slides, newSlide({ type: "text", text: body }, slides.length)]);
          }}
        />
      )}
    </section>
  );
}

// Importing a presentation file: read, checked, and made a presentation of
// the caller's (in the workspace listed, when one is), then opened.
function useImport(uid: string | undefined, parent: string | undefined, opened: (hash: string) => void) {
  const input = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const take = async (read: () => Promise<string>, name: string) => {
    if (!uid || busy) return;
    setBusy(true);
    try {
      let body: string;
      try {
        body = await read();
      } catch (e) {
        return failed("presentations.error.import", e);
      }
      const file = readPresentationFile(body, name);
      if (!file.ok) return showToast({ kind: "error", text: msg(file.error), details: name });
      const [re, rules] = await rpc("schema.writeRules", ["presentation"]);
      const doc: Row = { ...file.content, members: [{ userId: uidBytes(uid), role: "admin" }] };
      if (re === undefined && rules && typeof rules === "object" && Object.keys(rules).length) doc.write = rules;
      if (parent) doc.parent = Hash.fromHex(parent);
      const r = await addDocument(uid, "presentation", doc);
      if (!r.ok) return failed("presentations.error.import", r.error);
      showToast({ kind: "success", text: msg("presentations.toast.imported", { name: String(file.content.name) }) });
      const made = hexOf(r.data);
      if (made) opened(made);
      store.update((st) => void (st.documentsChangedAt = Date.now()));
    } finally {
      setBusy(false);
    }
  };
  const fromFile = (f: File) => (isPresentationFile(f.name, f.type) ? take(() => f.text(), f.name) : showToast({ kind: "error", text: msg("presentations.error.dropJson"), details: f.name }));
  // A file dropped on the window reaches the screens stored: read back.
  useEffect(() => {
    const onFiles = (e: Event) => {
      for (const r of (e as CustomEvent<FileRecord[]>).detail ?? []) {
        if (isPresentationFile(r.name, r.type)) void take(() => fetch(`${MEDIA_BASE}file/${r.hash}`).then((res) => (res.ok ? res.text() : Promise.reject(new Error(`${res.status}`)))), r.name);
      }
    };
    window.addEventListener("ostrel-files", onFiles);
    return () => window.removeEventListener("ostrel-files", onFiles);
  });
  const onInput = (e: Event) => {
    const el = e.target as HTMLInputElement;
    const f = el.files?.[0];
    el.value = "";
    if (f) void fromFile(f);
  };
  // A file dropped on the page itself (outside the program's window).
  const drop = {
    onDragOver: (e: DragEvent) => {
      if (e.dataTransfer?.types.includes("Files")) e.preventDefault();
    },
    onDrop: (e: DragEvent) => {
      const f = e.dataTransfer?.files?.[0];
      if (!f) return;
      e.preventDefault();
      void fromFile(f);
    },
  };
  return { input, busy, onInput, drop };
}

export function PresentationsPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const { doc, list } = useCollectionView("presentation", me?.uid);
  const texts = TEXTS();
  const importer = useImport(me?.uid, list.parent, list.onOpen);
  if (!me) return <NoneChosen icon="presentation" text={texts.noSelection} />;
  const actions = (
    <>
      <button type="button" class="btn btn-ghost btn-sm" data-testid="presentation-import" title={t("presentations.error.dropJson")} disabled={importer.busy} onClick={() => importer.input.current?.click()}>
        {importer.busy ? <Spinner /> : <Icon name="upload" size="sm" />}
        {t("presentations.import")}
      </button>
      <input ref={importer.input} type="file" accept=".json,application/json" hidden data-testid="presentation-import-input" onChange={importer.onInput} />
    </>
  );
  return (
    <div class="collection-page" data-testid="presentations-page" {...importer.drop}>
      <CollectionList {...list} uid={me.uid} icon="presentation" texts={texts} actions={actions} />
      {doc ? <PresentationDetail uid={me.uid} doc={doc} /> : <NoneChosen icon="presentation" text={texts.noSelection} />}
    </div>
  );
}
