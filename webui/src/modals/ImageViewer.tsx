// One image over the whole window: it climbs the size ladder as the view
// grows or zooms, shows the file's details, fetches the file when this
// device lacks it (with the download's progress, and the image anew when
// it arrives), saves it through the save dialog, zooms with the keyboard
// and the wheel, and moves to the previous and next photo of its album.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { filesExport } from "../bridge/commands";
import { Hash } from "../bridge/hash";
import { imageUrl, type ImageSize } from "../bridge/media";
import { closeModal, openAside, openModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { t } from "../i18n";
import { Ladder, FIRST_RUNG } from "../media/ladder";
import { fileSize } from "../media/size";
import { downloadState, fetchFile, retryFile } from "../media/transfers";
import { viewerItems, type ViewerItem } from "../media/viewer";
import { useFocusReturn } from "../ui/focus";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { ProgressBar, Spinner } from "../ui/parts";
import { msg, showToast } from "../ui/toast";
import "../media/media.css";

const ZOOM_MIN = 1;
const ZOOM_MAX = 8;
const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(z * 100) / 100));

interface FileDetails {
  name: string;
  type: string;
  size?: number;
  held: boolean;
}

function decode(url: string): Promise<void> {
  const img = new Image();
  img.src = url;
  return img.decode();
}

export function ImageViewer() {
  // Given back to what opened the viewer when it closes.
  useFocusReturn();
  const s = useAppState();
  const hash = s.modalSubject ?? "";
  const items = useMemo<ViewerItem[]>(() => {
    const list = viewerItems();
    return list.some((i) => i.hash === hash) ? list : [{ hash, name: "", type: "" }];
  }, [hash]);
  const index = items.findIndex((i) => i.hash === hash);
  const item = items[index];
  const [details, setDetails] = useState<FileDetails | null | undefined>();
  const [zoom, setZoom] = useState(1);
  const [rung, setRung] = useState<ImageSize>(FIRST_RUNG);
  const [loadingRung, setLoadingRung] = useState<ImageSize | undefined>();
  const [showInfo, setShowInfo] = useState(false);
  const [broken, setBroken] = useState(false);
  const stage = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const completedAt = s.completedDownloads[hash];
  const download = downloadState(s.downloads[hash]);
  const asked = useRef<string | undefined>();

  const ladder = useMemo(
    () =>
      new Ladder({
        decode,
        urlOf: (size) => imageUrl(hash, size, completedAt),
        swap: setRung,
        loading: setLoadingRung,
      }),
    [hash, completedAt],
  );
  useEffect(() => {
    setRung(FIRST_RUNG);
    setBroken(false);
    return () => ladder.dispose();
  }, [ladder]);
  // Another photo starts unzoomed, before it is painted: run after the
  // paint, this would also undo a key pressed as the viewer showed.
  useLayoutEffect(() => setZoom(1), [hash]);

  // The details, again when a download of the file completes. A file this
  // device lacks is asked for once per opening.
  useEffect(() => {
    if (!hash) return;
    let live = true;
    rpc("file", [Hash.fromHex(hash)]).then(([e, d]) => {
      if (!live) return;
      const m = (e === undefined && d && typeof d === "object" ? d : undefined) as Record<string, unknown> | undefined;
      const held = m?.content === true;
      setDetails(m ? { name: String(m.name ?? ""), type: String(m.type ?? ""), size: typeof m.size === "number" ? m.size : undefined, held } : null);
      if (!held && asked.current !== hash) {
        asked.current = hash;
        void fetchFile(hash);
      }
    });
    return () => void (live = false);
  }, [hash, completedAt]);

  // The view's size and the zoom pick the rung.
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const measure = () => ladder.changed(el.clientWidth, el.clientHeight, window.devicePixelRatio || 1, zoom);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ladder, zoom]);

  // The keys act on the viewer from the moment it shows, not after the
  // next paint (which a busy machine delays): a key meanwhile would be lost.
  useLayoutEffect(() => root.current?.focus(), []);

  const go = (by: number) => {
    const next = items[index + by];
    if (next) openModal("modal:ImageViewer", next.hash);
  };
  const name = details?.name || item?.name || "";
  const save = () =>
    filesExport(hash, name || `${hash}.jpg`, (key, values) => showToast({ kind: key === "fileExport.saved" ? "success" : "error", text: msg(key, values as Record<string, string>) }));

  const onKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented) return;
    const keys: Record<string, () => void> = {
      Escape: closeModal,
      ArrowLeft: () => go(-1),
      ArrowRight: () => go(1),
      "+": () => setZoom((z) => clampZoom(z * 1.25)),
      "=": () => setZoom((z) => clampZoom(z * 1.25)),
      "-": () => setZoom((z) => clampZoom(z / 1.25)),
      "0": () => setZoom(1),
    };
    const act = keys[e.key];
    if (!act || (e.target as Element)?.closest?.("input, textarea, select")) return;
    e.preventDefault();
    act();
  };
  const onWheel = (e: WheelEvent) => {
    e.preventDefault();
    setZoom((z) => clampZoom(e.deltaY < 0 ? z * 1.1 : z / 1.1));
  };

  const held = details?.held === true || (download.kind === "completed" && completedAt !== undefined);
  const counter = items.length > 1 ? t("media.viewer.counter", { index: index + 1, total: items.length }) : "";

  return (
    <div class="viewer" role="dialog" aria-modal="true" aria-label={name || t("media.viewer.title")} data-testid="image-viewer" tabIndex={-1} ref={root} onKeyDown={onKey}>
      <header class="viewer-bar">
        <span class="viewer-name" data-testid="viewer-name">{name}</span>
        {counter && <span class="viewer-counter" data-testid="viewer-counter">{counter}</span>}
        <span class="spacer" />
        <button type="button" class="icon-btn" data-testid="viewer-zoom-out" aria-label={t("media.viewer.zoomOut")} title={t("media.viewer.zoomOut")} disabled={zoom <= ZOOM_MIN} onClick={() => setZoom((z) => clampZoom(z / 1.25))}>
          <Icon name="zoomOut" />
        </button>
        <span class="viewer-zoom" data-testid="viewer-zoom">{Math.round(zoom * 100)}%</span>
        <button type="button" class="icon-btn" data-testid="viewer-zoom-in" aria-label={t("media.viewer.zoomIn")} title={t("media.viewer.zoomIn")} disabled={zoom >= ZOOM_MAX} onClick={() => setZoom((z) => clampZoom(z * 1.25))}>
          <Icon name="zoomIn" />
        </button>
        <button type="button" class="icon-btn" data-testid="viewer-info" aria-pressed={showInfo} aria-label={t("media.viewer.details")} title={t("media.viewer.details")} onClick={() => setShowInfo(!showInfo)}>
          <Icon name="info" />
        </button>
        <button type="button" class="btn btn-sm" data-testid="viewer-save" disabled={!held} onClick={save}>
          <Icon name="download" size="sm" />
          {t("media.viewer.save")}
        </button>
        <button type="button" class="icon-btn" data-testid="viewer-close" aria-label={t("common.close")} title={t("common.close")} onClick={closeModal}>
          <Icon name="close" />
        </button>
      </header>
      <div class="viewer-main">
        <button type="button" class="viewer-nav viewer-prev icon-btn" data-testid="viewer-previous" aria-label={t("media.viewer.previous")} title={t("media.viewer.previous")} disabled={index <= 0} onClick={() => go(-1)}>
          <Icon name="chevronLeft" />
        </button>
        <div class="photo-stage" ref={stage} onWheel={onWheel} data-testid="viewer-stage">
          {held ? (
            <>
              {broken && <p class="viewer-message" data-testid="viewer-broken">{t("media.viewer.cannotShow")}</p>}
              <img
                class="viewer-img"
                data-testid="viewer-img"
                data-rung={rung}
                data-loading-rung={loadingRung}
                hidden={broken}
                src={imageUrl(hash, rung, completedAt)}
                alt={item?.caption || name}
                style={{ transform: `scale(${zoom})` }}
                onLoad={() => setBroken(false)}
                onError={() => setBroken(true)}
              />
            </>
          ) : details === undefined ? (
            <Spinner label={t("common.loading")} />
          ) : (
            <div class="viewer-fetch" data-testid="viewer-fetch" data-state={download.kind}>
              <Icon name="image" size="lg" />
              <p class="viewer-message">{download.label}</p>
              {(download.kind === "active" || download.kind === "queued" || download.kind === "none") && (
                <div class="viewer-progress" data-testid="viewer-progress">
                  <ProgressBar value={download.fraction} label={download.label} />
                </div>
              )}
              {(download.kind === "failed" || download.kind === "cancelled") && (
                <button type="button" class="btn btn-sm" data-testid="viewer-retry" onClick={() => retryFile(hash)}>
                  {t("download.status.retry")}
                </button>
              )}
              <button type="button" class="btn btn-ghost btn-sm" data-testid="viewer-transfers" onClick={() => (closeModal(), openAside("aside:Transfer", hash))}>
                {t("media.viewTransfers")}
              </button>
            </div>
          )}
        </div>
        <button type="button" class="viewer-nav viewer-next icon-btn" data-testid="viewer-next" aria-label={t("media.viewer.next")} title={t("media.viewer.next")} disabled={index < 0 || index >= items.length - 1} onClick={() => go(1)}>
          <Icon name="chevronRight" />
        </button>
        {showInfo && (
          <aside class="viewer-info" data-testid="viewer-details" aria-label={t("media.viewer.details")}>
            <dl>
              <dt>{t("media.viewer.fileName")}</dt>
              <dd>{name || "—"}</dd>
              {item?.caption && (
                <>
                  <dt>{t("media.viewer.caption")}</dt>
                  <dd>{item.caption}</dd>
                </>
              )}
              <dt>{t("media.viewer.fileType")}</dt>
              <dd>{details?.type || item?.type || "—"}</dd>
              <dt>{t("media.viewer.fileSize")}</dt>
              <dd>{details?.size !== undefined ? fileSize(details.size) : "—"}</dd>
              <dt>{t("media.viewer.shownSize")}</dt>
              <dd data-testid="viewer-rung">{held ? rung : "—"}</dd>
            </dl>
          </aside>
        )}
      </div>
    </div>
  );
}
