// A presentation shown slide by slide over the whole window: the arrow
// keys, Space, Page Up and Down, Home and End move; Escape closes.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Hash } from "../bridge/hash";
import { closeModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { t } from "../i18n";
import { rowsOf, text, type Row } from "../media/data";
import { SlideFace } from "../media/slides";
import { useFocusReturn } from "../ui/focus";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import "../media/media.css";

export function PresentationViewer() {
  // Given back to what opened the viewer when it closes.
  useFocusReturn();
  const s = useAppState();
  const hash = s.modalSubject ?? "";
  const [doc, setDoc] = useState<Row | null | undefined>();
  const [at, setAt] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!hash) return;
    let live = true;
    rpc("document.get", [Hash.fromHex(hash)]).then(([e, d]) => {
      if (!live) return;
      if (e !== undefined) showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `document.get: ${errorText(e)}` });
      setDoc(e === undefined && d && typeof d === "object" ? (d as Row) : null);
    });
    return () => void (live = false);
  }, [hash, s.documentsChangedAt]);
  // The keys act on the viewer from the moment it shows, not after the
  // next paint (which a busy machine delays): a key meanwhile would be lost.
  useLayoutEffect(() => root.current?.focus(), []);
  const slides = rowsOf(doc ?? undefined, "slides");
  const last = slides.length - 1;
  useEffect(() => setAt((i) => Math.max(0, Math.min(i, last))), [last]);

  const onKey = (e: KeyboardEvent) => {
    const moves: Record<string, () => number> = {
      ArrowRight: () => at + 1,
      ArrowDown: () => at + 1,
      " ": () => at + 1,
      PageDown: () => at + 1,
      ArrowLeft: () => at - 1,
      ArrowUp: () => at - 1,
      PageUp: () => at - 1,
      Home: () => 0,
      End: () => last,
    };
    if (e.key === "Escape") {
      e.preventDefault();
      return closeModal();
    }
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    setAt(Math.max(0, Math.min(last, move())));
  };

  const name = text(doc?.name);
  return (
    <div class="viewer presenter" role="dialog" aria-modal="true" aria-label={name || t("presentations.title")} data-testid="presentation-viewer" tabIndex={-1} ref={root} onKeyDown={onKey}>
      <header class="viewer-bar">
        <span class="viewer-name">{name}</span>
        {slides.length > 0 && <span class="viewer-counter" data-testid="presenter-counter">{t("media.viewer.counter", { index: at + 1, total: slides.length })}</span>}
        <span class="spacer" />
        <button type="button" class="icon-btn" data-testid="presenter-close" aria-label={t("common.close")} title={t("common.close")} onClick={closeModal}>
          <Icon name="close" />
        </button>
      </header>
      <div class="viewer-main">
        <button type="button" class="viewer-nav icon-btn" data-testid="presenter-previous" aria-label={t("media.viewer.previous")} title={t("media.viewer.previous")} disabled={at <= 0} onClick={() => setAt(at - 1)}>
          <Icon name="chevronLeft" />
        </button>
        <div class="photo-stage">
          {doc === undefined ? (
            <Spinner label={t("common.loading")} />
          ) : slides.length === 0 ? (
            <EmptyState icon="presentation" title={t("presentations.detail.noSlides")} />
          ) : (
            <div class="presenter-slide" data-testid={`presenter-slide-${at}`}>
              <SlideFace slide={slides[at]} size="1080p" />
            </div>
          )}
        </div>
        <button type="button" class="viewer-nav icon-btn" data-testid="presenter-next" aria-label={t("media.viewer.next")} title={t("media.viewer.next")} disabled={at >= last} onClick={() => setAt(at + 1)}>
          <Icon name="chevronRight" />
        </button>
      </div>
    </div>
  );
}
