// A picture field of a form: the stored file's reference ({hash, name,
// type}) chosen through the program's file dialog, or a page file input
// where there is no program, shown at square100 with change and remove.
import { useRef, useState } from "preact/hooks";
import { filesIngestBytes, filesPick, type FileRecord } from "../bridge/commands";
import { Hash, hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { t } from "../i18n";
import { Icon } from "../ui/Icon";
import { Avatar, Spinner } from "../ui/parts";
import { errorText, showToast } from "../ui/toast";

const IMAGES = ["png", "jpg", "jpeg", "webp", "heic", "heif", "gif"];
const silent = { started() {}, finished() {} };

function desktop(): boolean {
  return document.documentElement.dataset.desktop === "true" && !!(globalThis as { __OSTREL__?: unknown }).__OSTREL__;
}

export type PictureRef = { hash: Hash; name: string; type: string };

export function pictureOf(record: FileRecord): PictureRef {
  return { hash: Hash.fromHex(record.hash), name: record.name, type: record.type };
}

export function PictureField({ id, value, name, onChange, disabled, uploadingText, testId }: { id: string; value: unknown; name?: string; onChange: (v: PictureRef | undefined) => void; disabled?: boolean; uploadingText: string; testId: string }) {
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const hash = hexOf((value as { hash?: unknown } | undefined)?.hash);

  const choose = async () => {
    if (!desktop()) return input.current?.click();
    setBusy(true);
    try {
      const [record] = await filesPick(silent, false, IMAGES);
      if (record) onChange(pictureOf(record));
    } catch (e) {
      console.error("files_pick failed:", e);
      showToast({ kind: "error", text: t("rpcError.unknownError"), details: `files_pick: ${errorText(e)}` });
    } finally {
      setBusy(false);
    }
  };
  const fromInput = async (e: Event) => {
    const file = (e.target as HTMLInputElement).files?.[0];
    if (!file) return;
    setBusy(true);
    const record = await filesIngestBytes(new Uint8Array(await file.arrayBuffer()), file.name, file.type);
    setBusy(false);
    if (!record) return showToast({ kind: "error", text: t("rpcError.unknownError"), details: `files_ingest_bytes: ${file.name}` });
    onChange(pictureOf(record));
  };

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
