// A picture field of a form: the stored file's reference ({hash, name,
// type}) chosen through the program's file dialog, or a page file input
// where there is no program, shown at square100 with change and remove.
import type { FileRecord } from "../bridge/commands";
import { Hash, hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { t } from "../i18n";
import { Icon } from "../ui/Icon";
import { Avatar, Spinner } from "../ui/parts";
import { useFilePick } from "../ui/file_pick";

const IMAGES = ["png", "jpg", "jpeg", "webp", "heic", "heif", "gif"];
export type PictureRef = { hash: Hash; name: string; type: string };

export function pictureOf(record: FileRecord): PictureRef {
  return { hash: Hash.fromHex(record.hash), name: record.name, type: record.type };
}

export function PictureField({ id, value, name, onChange, disabled, uploadingText, testId }: { id: string; value: unknown; name?: string; onChange: (v: PictureRef | undefined) => void; disabled?: boolean; uploadingText: string; testId: string }) {
  const { busy, pick: choose, onInput: fromInput, input } = useFilePick({ take: ([record]) => onChange(pictureOf(record)), filters: IMAGES, title: t("dialogs.choosePicture") });
  const hash = hexOf((value as { hash?: unknown } | undefined)?.hash);

  return (
    <div class="row">
      <Avatar size="xl" name={name} src={hash ? imageUrl(hash, "square100") : undefined} />
      <div class="stack" style={{ gap: "8px" }}>
        <div class="row" style={{ gap: "8px" }}>
          <button type="button" class="btn btn-sm" id={id} data-testid={`${testId}-choose`} disabled={busy || disabled} onClick={choose}>
            {busy ? <Spinner /> : <Icon name="camera" size="sm" />}
            {hash ? t("file.input.change") : t("file.input.choose")}
          </button>
          {hash && (
            <button type="button" class="btn btn-ghost btn-sm" data-testid={`${testId}-remove`} disabled={busy || disabled} onClick={() => onChange(undefined)}>
              {t("common.remove")}
            </button>
          )}
        </div>
        {busy && <span class="field-hint">{uploadingText}</span>}
      </div>
      <input ref={input} type="file" accept="image/*" hidden data-testid={`${testId}-input`} onChange={fromInput} />
    </div>
  );
}
