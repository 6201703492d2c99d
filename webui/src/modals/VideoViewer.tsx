// The player: a video post's file (the dialog's subject is the post) on the
// program's media scheme, resumed where this device last stopped, its place
// saved while it plays, on pause and seek, and when the player closes. A
// file not on this device yet is fetched from peers with its progress.
import { useEffect, useRef, useState } from "preact/hooks";
import { videoUrl } from "../bridge/media";
import { hexOf } from "../bridge/hash";
import { closeModal } from "../app/navigation";
import { DownloadProgress, fetchFile, useDocument, videoFileOf } from "../channels/media";
import { num, text } from "../discussions/data";
import { readProgress, saveProgress } from "../media/progress";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { SkeletonList } from "../ui/parts";
import "../channels/channels.css";

// How often the place is saved while playing.
const SAVE_EVERY_MS = 5000;

function save(hash: string, v: HTMLVideoElement): void {
  const at = v.currentTime;
  if (!Number.isFinite(at) || at <= 0) return;
  saveProgress(hash, at, Number.isFinite(v.duration) && v.duration > 0 ? { duration: v.duration } : {});
}

export function VideoViewer() {
  const s = useAppState();
  const post = useDocument(s.modalSubject, 0);
  const file = videoFileOf(post);
  const hash = hexOf(file?.hash);
  const done = hash ? s.completedDownloads[hash] : undefined;
  const video = useRef<HTMLVideoElement>(null);
  // The source that failed to load, if any: a new source (the file fetched)
  // is tried afresh.
  const [failedSrc, setFailedSrc] = useState<string | undefined>();
  const [resume, setResume] = useState<number | undefined>();

  // Where this device stopped, applied once the element can take it.
  useEffect(() => {
    if (!hash) return;
    let live = true;
    readProgress(hash).then(([e, d]) => {
      if (!live) return;
      if (e !== undefined) console.error("video.progress.get failed:", e);
      const at = e === undefined ? num(d) : 0;
      setResume(at);
      const v = video.current;
      if (v && at > 0 && v.currentTime < 0.5) v.currentTime = at;
    });
    return () => void (live = false);
  }, [hash]);

  // Saved at intervals while it plays, and once more when the player closes.
  useEffect(() => {
    const v = video.current;
    if (!v || !hash) return;
    let last = Date.now();
    const onTime = () => {
      if (v.paused || Date.now() - last < SAVE_EVERY_MS) return;
      last = Date.now();
      save(hash, v);
    };
    const onStop = () => {
      last = Date.now();
      save(hash, v);
    };
    v.addEventListener("timeupdate", onTime);
    v.addEventListener("pause", onStop);
    v.addEventListener("seeked", onStop);
    return () => {
      v.removeEventListener("timeupdate", onTime);
      v.removeEventListener("pause", onStop);
      v.removeEventListener("seeked", onStop);
      save(hash, v);
    };
  }, [hash, !!post]);

  const src = hash ? (done ? `${videoUrl(hash)}?t=${done}` : videoUrl(hash)) : "";
  const failed = !!src && failedSrc === src;
  const downloading = !!hash && !!s.downloads[hash];
  const requested = !!hash && s.requestedDownloads.has(hash) && !done;

  return (
    <Dialog title={text(post?.title) || t("schema.videoPost.label")} onClose={closeModal} testId="video-viewer">
      {post === undefined ? (
        <SkeletonList rows={2} />
      ) : !hash ? (
        <p class="text-muted" data-testid="video-viewer-invalid">{t("video.post.invalid")}</p>
      ) : (
        <div class="viewer-stage" data-testid="video-viewer-stage" data-resume={resume === undefined ? undefined : String(resume)}>
          <video
            ref={video}
            data-testid="video-viewer-video"
            src={src}
            controls
            autoplay
            preload="metadata"
            onLoadedMetadata={(e) => {
              const v = e.currentTarget as HTMLVideoElement;
              if (resume && resume > 0 && v.currentTime < 0.5 && resume < v.duration - 1) v.currentTime = resume;
            }}
            onError={() => setFailedSrc(src)}
          />
          {(failed || downloading) && (
            <div class="viewer-overlay" data-testid="video-viewer-missing">
              {downloading || requested ? (
                <>
                  <span>{t("video.viewer.downloading", { percent: percentOf(s.downloads[hash]) })}</span>
                  <DownloadProgress hash={hash} size={file?.size} label={t("media.downloading", { percent: percentOf(s.downloads[hash]) })} />
                </>
              ) : (
                <>
                  <Icon name="alert" size="lg" />
                  <span>{t("video.viewer.loadFailed")}</span>
                  <button type="button" class="btn btn-primary btn-sm" data-testid="video-viewer-fetch" onClick={() => fetchFile(hash)}>
                    {t("discover.card.fetch")}
                  </button>
                </>
              )}
            </div>
          )}
        </div>
      )}
    </Dialog>
  );
}

function percentOf(progress: Record<string, unknown> | undefined): number {
  const received = num(progress?.received ?? progress?.bytes);
  const total = num(progress?.total ?? progress?.size);
  return total ? Math.round((received / total) * 100) : 0;
}
