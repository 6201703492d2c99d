// A stored image as a square thumbnail, or, while this device lacks the
// file, its name with the download's state. A completed download the UI
// asked for makes the image load anew.
import { hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { ProgressBar } from "../ui/parts";
import { useState } from "preact/hooks";
import { downloadState } from "./transfers";
import type { Row } from "./data";

export function Thumb({ file, alt }: { file: Row; alt: string }) {
  const s = useAppState();
  const hash = hexOf(file.hash) ?? "";
  const done = s.completedDownloads[hash];
  const [failedAt, setFailedAt] = useState<number | undefined>();
  const state = downloadState(s.downloads[hash]);
  // A failed load is tried again once a download completes.
  const missing = failedAt !== undefined && (done === undefined || done <= failedAt);
  if (!missing) {
    return <img class="thumb-img" src={imageUrl(hash, "square100", done)} alt={alt} loading="lazy" onError={() => setFailedAt(Date.now())} />;
  }
  return (
    <span class="thumb-missing" data-testid={`thumb-missing-${hash}`} data-state={state.kind}>
      <Icon name="image" />
      {state.kind === "active" ? <ProgressBar value={state.fraction} label={t("file.attachment.downloading")} /> : <span class="thumb-state">{state.label}</span>}
    </span>
  );
}
