// A stored-file field of the channel and video composers: what is chosen
// (a poster, an avatar or the video's name), the button that picks a file
// (the file dialog in the program, a page file input elsewhere), and the
// upload's progress while the file is stored.
import type { FileRecord } from "../bridge/commands";
import { Hash } from "../bridge/hash";
import { t } from "../i18n";
import { Icon } from "../ui/Icon";
import { ProgressBar, Spinner } from "../ui/parts";
import { useFilePick } from "../ui/file_pick";
import { text, type Row } from "../discussions/data";
import { Poster } from "./media";

// A file record as a document's stored-file value.
export function fileValue(r: FileRecord): Row {
  return { hash: Hash.fromHex(r.hash), name: r.name, type: r.type };
}

export interface UploadFieldProps {
  id: string;
  testId: string;
  value: unknown;
  kind: "poster" | "avatar" | "video";
  // Extensions the file dialog offers; the page input takes `accept`.
  filters: string[];
  accept: string;
  hint: string;
  uploadingText: string;
  disabled?: boolean;
  onChange: (file: Row | undefined) => void;
  onBusy?: (busy: boolean) => void;
}

export function UploadField(p: UploadFieldProps) {
  const { busy: uploading, pick, onInput, input } = useFilePick({
    take: ([record]) => p.onChange(fileValue(record)),
    filters: p.filters,
    title: t(p.kind === "video" ? "dialogs.chooseVideo" : "dialogs.choosePicture"),
    onBusy: p.onBusy,
  });
  const chosen = p.value && typeof p.value === "object" ? (p.value as Row) : undefined;
  return (
    <div class="upload-field" data-testid={p.testId}>
      {p.kind === "poster" && <Poster file={chosen} />}
      {p.kind === "avatar" && <Poster file={chosen} size="square100" class="channel-avatar" />}
      {p.kind === "video" && (
        <span class="channel-avatar" aria-hidden="true">
          <span class="poster-placeholder">
            <Icon name={chosen ? "play" : "tv"} />
          </span>
        </span>
      )}
      <div class="upload-field-main">
        {chosen && <span class="upload-field-name" data-testid={`${p.testId}-name`}>{text(chosen.name)}</span>}
        <div class="row" style={{ gap: "8px" }}>
          <button type="button" class="btn btn-sm" id={p.id} data-testid={`${p.testId}-choose`} disabled={p.disabled || uploading} onClick={pick}>
            {uploading ? <Spinner /> : <Icon name="upload" size="sm" />}
            {chosen ? t("file.input.change") : t("video.composer.browse")}
          </button>
          {chosen && (
            <button type="button" class="btn btn-ghost btn-sm" data-testid={`${p.testId}-remove`} disabled={p.disabled || uploading} onClick={() => p.onChange(undefined)}>
              {t("common.remove")}
            </button>
          )}
        </div>
        {uploading ? <ProgressBar label={p.uploadingText} /> : <span class="field-hint">{p.hint}</span>}
      </div>
      <input ref={input} type="file" accept={p.accept} hidden data-testid={`${p.testId}-input`} onChange={onInput} />
    </div>
  );
}
