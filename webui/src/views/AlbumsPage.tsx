// The albums: those the identity is a member of beside the open one, whose
// photos show as thumbnails (missing ones with their download's state);
// photos come by the picker, a drop or the page's file input, with their
// upload shown; each can be moved, removed, or opened in the viewer.
import { useState } from "preact/hooks";
import type { FileRecord } from "../bridge/commands";
import { hexOf } from "../bridge/hash";
import { activeIdentity } from "../app/identity";
import { openAside, openModal } from "../app/navigation";
import { t } from "../i18n";
import { CollectionHeader, CollectionList, NoneChosen, useCollectionView } from "../media/Collections";
import { failed, fileRef, moved, rowsOf, saveItems, text, useFileAdder, type Row } from "../media/data";
import { Thumb } from "../media/Thumb";
import { setViewerItems, viewerItemOf, type ViewerItem } from "../media/viewer";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, ProgressBar } from "../ui/parts";
import { msg, showToast } from "../ui/toast";

const TEXTS = () => ({
  title: t("albums.title"),
  empty: t("albums.empty"),
  placeholder: t("albums.create.placeholder"),
  count: (count: number) => t("albums.list.photoCount", { count }),
  noSelection: t("albums.detail.noSelection"),
  createFailed: msg("albums.error.create"),
  deleteFailed: t("albums.error.delete"),
});

function AlbumDetail({ uid, album }: { uid: string; album: Row }) {
  const photos = rowsOf(album, "photos");
  const items = photos.map((p) => viewerItemOf(p.file as Row, p.caption)).filter((x): x is ViewerItem => !!x);
  const save = async (next: Row[], failKey: string) => {
    const r = await saveItems(uid, album, "photos", next);
    if (!r.ok) failed(failKey, r.error);
  };
  const add = (records: FileRecord[]) => {
    const images = records.filter((r) => r.type.startsWith("image/"));
    for (const r of records) if (!r.type.startsWith("image/")) showToast({ kind: "error", text: msg("albums.error.notImage", { name: r.name }) });
    if (images.length) void save([...photos, ...images.map((f) => ({ file: fileRef(f) }))], "albums.error.addPhoto");
  };
  const files = useFileAdder(add);
  const view = (hash: string) => {
    setViewerItems(items);
    openModal("modal:ImageViewer", hash);
  };

  return (
    <section class="media-detail" data-testid="album-detail">
      <CollectionHeader type="album" uid={uid} doc={album} membersLabel={t("albums.detail.members")}>
        <button type="button" class="icon-btn" data-testid="album-transfers" aria-label={t("action.nav.transfers.label")} title={t("action.nav.transfers.label")} onClick={() => openAside("aside:Transfer")}>
          <Icon name="download" />
        </button>
        <button type="button" class="btn btn-primary btn-sm" data-testid="album-add-photos" disabled={files.uploading.length > 0} onClick={files.pick}>
          <Icon name="plus" size="sm" />
          {t("albums.detail.addPhotos")}
        </button>
        <input ref={files.input} type="file" accept="image/*" multiple hidden data-testid="album-file-input" onChange={files.onInput} />
      </CollectionHeader>
      {files.uploading.length > 0 && (
        <div class="media-uploading" data-testid="album-uploading">
          <ProgressBar label={t("albums.detail.uploading", { count: files.uploading.length })} />
          <span class="text-muted text-sm">{t("albums.detail.uploading", { count: files.uploading.length })}</span>
        </div>
      )}
      {photos.length === 0 ? (
        <div class="media-body">
          <EmptyState icon="image" title={t("albums.detail.empty")} testId="album-empty" />
        </div>
      ) : (
        <ul class="photo-grid media-body" data-testid="album-photos">
          {photos.map((p, i) => {
            const file = p.file as Row;
            const hash = hexOf(file?.hash);
            if (!hash) return null;
            const name = text(p.caption) || text(file.name);
            return (
              <li class="photo-tile" data-testid={`album-photo-${hash}`}>
                <button type="button" class="photo-open" aria-label={name} title={name} data-testid={`album-photo-open-${i}`} onClick={() => view(hash)}>
                  <Thumb file={file} alt={name} />
                </button>
                <div class="photo-actions">
                  <button type="button" class="icon-btn" data-testid={`album-photo-left-${i}`} aria-label={t("media.moveEarlier")} title={t("media.moveEarlier")} disabled={i === 0} onClick={() => save(moved(photos, i, -1), "albums.error.addPhoto")}>
                    <Icon name="chevronLeft" size="sm" />
                  </button>
                  <button type="button" class="icon-btn" data-testid={`album-photo-right-${i}`} aria-label={t("media.moveLater")} title={t("media.moveLater")} disabled={i === photos.length - 1} onClick={() => save(moved(photos, i, 1), "albums.error.addPhoto")}>
                    <Icon name="chevronRight" size="sm" />
                  </button>
                  <button type="button" class="icon-btn" data-testid={`album-photo-remove-${i}`} aria-label={t("albums.detail.removePhoto")} title={t("albums.detail.removePhoto")} onClick={() => save(photos.filter((_, j) => j !== i), "albums.error.removePhoto")}>
                    <Icon name="trash" size="sm" />
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function AlbumsPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const { doc: album, list } = useCollectionView("album", me?.uid);
  const texts = TEXTS();
  if (!me) return <NoneChosen icon="image" text={texts.noSelection} />;
  return (
    <div class="collection-page" data-testid="albums-page">
      <CollectionList {...list} uid={me.uid} icon="image" texts={texts} />
      {album ? <AlbumDetail uid={me.uid} album={album} /> : <NoneChosen icon="image" text={texts.noSelection} />}
    </div>
  );
}
