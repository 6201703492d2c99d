// The presentations: those the identity is a member of beside the open
// one, its slides in order (images by the picker, a drop or the page's file
// input; text slides written here), moved and removed, and shown full
// window in the presentation viewer.
import { useState } from "preact/hooks";
import type { FileRecord } from "../bridge/commands";
import { hexOf } from "../bridge/hash";
import { activeIdentity } from "../app/identity";
import { openModal } from "../app/navigation";
import { t } from "../i18n";
import { CollectionHeader, CollectionList, NoneChosen, useCollections } from "../media/Collections";
import { failed, fileRef, moved, rowsOf, saveItems, useFileAdder, type Row } from "../media/data";
import { newSlide, SlideFace } from "../media/slides";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, ProgressBar } from "../ui/parts";
import { showToast } from "../ui/toast";

const TEXTS = () => ({
  title: t("presentations.title"),
  empty: t("presentations.empty"),
  placeholder: t("presentations.create.placeholder"),
  count: (count: number) => t("presentations.list.slideCount", { count }),
  noSelection: t("presentations.detail.noSelection"),
  createFailed: t("presentations.error.create"),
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
    for (const r of records) if (!r.type.startsWith("image/")) showToast({ kind: "error", text: t("albums.error.notImage", { name: r.name }) });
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

export function PresentationsPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const rows = useCollections("presentation", me?.uid, s.documentsChangedAt);
  const [current, setCurrent] = useState<string | undefined>();
  const texts = TEXTS();
  const doc = rows?.find((r) => hexOf(r.hash) === current) ?? (current ? undefined : rows?.[0]);
  if (!me) return <NoneChosen icon="presentation" text={texts.noSelection} />;
  return (
    <div class="media-page" data-testid="presentations-page">
      <CollectionList type="presentation" uid={me.uid} rows={rows} current={doc ? hexOf(doc.hash) : undefined} onOpen={setCurrent} icon="presentation" texts={texts} />
      {doc ? <PresentationDetail uid={me.uid} doc={doc} /> : <NoneChosen icon="presentation" text={texts.noSelection} />}
    </div>
  );
}
