// Where a person gives the dashboard someone's card: pasted or typed
// text, a picked or dropped file (a saved card, or a picture of its QR
// code), or the camera where the web view offers one. Every way ends as
// the card's text in one field, which the dialog then reads.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../src/i18n";
import { Icon } from "../../src/ui/Icon";
import { Field, Spinner } from "../../src/ui/parts";
import { cardText, checkCard, readCardFile, type Card, type CardCheck } from "./card";
import { readQr, readQrFile } from "./qr";

// The check of a card's signatures, read again for each card given:
// "checking" until it answered, undefined without a card.
export function useCardCheck(card: Card | undefined): CardCheck | "checking" | undefined {
  const [result, setResult] = useState<{ card?: Card; check?: CardCheck }>({});
  useEffect(() => {
    if (!card) return;
    let live = true;
    void checkCard(card).then(
      (check) => live && setResult({ card, check }),
      () => live && setResult({ card, check: "altered" }),
    );
    return () => void (live = false);
  }, [card]);
  if (!card) return undefined;
  return result.card === card && result.check ? result.check : "checking";
}

function cameraOffered(): boolean {
  return typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getUserMedia === "function";
}

// The text a file gives: a card file's own text, a certificate's bytes
// as card text, or the QR code in a picture.
async function textOfFile(file: File): Promise<string | undefined> {
  if (file.type.startsWith("image/")) return readQrFile(file);
  const bytes = new Uint8Array(await file.arrayBuffer());
  const read = readCardFile(bytes);
  if ("card" in read) return read.card.code !== undefined ? new TextDecoder().decode(bytes) : cardText(read.card.bytes);
  // Not readable as a card: its text goes to the field, where the reading
  // says what is wrong with it.
  return new TextDecoder().decode(bytes.subarray(0, 4096));
}

function CameraScan({ onResult, onClose }: { onResult: (text: string) => void; onClose: () => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const [error, setError] = useState<string | undefined>();
  useEffect(() => {
    let stream: MediaStream | undefined;
    let frame = 0;
    let live = true;
    const canvas = document.createElement("canvas");
    const look = () => {
      const v = video.current;
      if (!live || !v) return;
      if (v.readyState >= 2 && v.videoWidth > 0) {
        canvas.width = v.videoWidth;
        canvas.height = v.videoHeight;
        const ctx = canvas.getContext("2d", { willReadFrequently: true });
        if (ctx) {
          ctx.drawImage(v, 0, 0);
          const text = readQr(ctx.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height);
          if (text) {
            onResult(text);
            return;
          }
        }
      }
      frame = requestAnimationFrame(look);
    };
    navigator.mediaDevices
      .getUserMedia({ video: { facingMode: "environment" }, audio: false })
      .then((s) => {
        stream = s;
        if (!live || !video.current) return s.getTracks().forEach((tr) => tr.stop());
        video.current.srcObject = s;
        void video.current.play();
        frame = requestAnimationFrame(look);
      })
      .catch((e: unknown) => setError(e instanceof Error ? `${e.name}: ${e.message}` : String(e)));
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      stream?.getTracks().forEach((tr) => tr.stop());
    };
  }, []);
  return (
    <div class="camera" data-testid="card-camera">
      {error ? (
        <p class="field-error" role="alert" data-testid="card-camera-error">
          {t("dashboard.card.cameraFailed", { error })}
        </p>
      ) : (
        <video ref={video} class="camera-video" muted playsInline aria-label={t("dashboard.card.cameraLabel")} />
      )}
      <button type="button" class="btn btn-sm" data-testid="card-camera-stop" onClick={onClose}>
        {t("dashboard.card.cameraStop")}
      </button>
    </div>
  );
}

// Files, or a file's address from another program.
function isFileDrag(data: DataTransfer | null | undefined): boolean {
  return !!data && (data.types.includes("Files") || data.types.includes("text/uri-list"));
}

export function CardInput({ id, value, onInput, error, hint }: { id: string; value: string; onInput: (text: string) => void; error?: string; hint?: string }) {
  const file = useRef<HTMLInputElement>(null);
  const [reading, setReading] = useState(false);
  const [fileError, setFileError] = useState<string | undefined>();
  const [camera, setCamera] = useState(false);
  const [over, setOver] = useState(false);

  const take = async (f: File | undefined) => {
    if (!f) return;
    setReading(true);
    setFileError(undefined);
    try {
      const text = await textOfFile(f);
      if (text === undefined) setFileError(t("dashboard.card.noCodeInImage", { name: f.name }));
      else onInput(text);
    } catch (e) {
      setFileError(t("dashboard.card.fileFailed", { name: f.name, error: e instanceof Error ? e.message : String(e) }));
    } finally {
      setReading(false);
    }
  };

  return (
    <div class={`card-input${over ? " drop-over" : ""}`}
      onDragOver={(e) => {
        if (!isFileDrag(e.dataTransfer)) return;
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        if (!isFileDrag(e.dataTransfer)) return;
        // Without its files (the program's web view shows a file dragged
        // in from outside as its address only), the drop is kept from the
        // field; the program hands the file over in a drop of its own.
        e.preventDefault();
        void take(e.dataTransfer?.files?.[0]);
      }}>
      <Field id={id} label={t("dashboard.card.label")} error={error ?? fileError} hint={hint ?? t("dashboard.card.hint")}>
        <textarea id={id} class="textarea mono" data-testid={`${id}-text`} rows={4} spellcheck={false} value={value}
          placeholder={t("dashboard.card.placeholder")}
          aria-invalid={error || fileError ? "true" : undefined}
          onInput={(e) => onInput((e.target as HTMLTextAreaElement).value)} />
      </Field>
      <div class="row wrap">
        <button type="button" class="btn btn-sm" data-testid={`${id}-file`} disabled={reading} onClick={() => file.current?.click()}>
          {reading ? <Spinner /> : <Icon name="upload" size="sm" />}
          {t("dashboard.card.pickFile")}
        </button>
        {cameraOffered() && !camera && (
          <button type="button" class="btn btn-sm" data-testid={`${id}-camera`} onClick={() => setCamera(true)}>
            <Icon name="camera" size="sm" />
            {t("dashboard.card.scan")}
          </button>
        )}
        <span class="text-muted text-sm">{t("dashboard.card.dropHint")}</span>
        <input ref={file} type="file" hidden data-testid={`${id}-file-input`} accept={`.quoncard,text/plain,image/*`}
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            void take(input.files?.[0]);
            input.value = "";
          }} />
      </div>
      {camera && (
        <CameraScan onClose={() => setCamera(false)} onResult={(text) => {
            setCamera(false);
            onInput(text);
          }} />
      )}
    </div>
  );
}
