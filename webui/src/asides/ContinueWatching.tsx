// Continue watching: the files this device last played and did not finish
// (video.progress.list), newest first, each named after its video post and
// resumed in the player where it stopped.
import { useEffect, useState } from "preact/hooks";
import { openModal } from "../app/navigation";
import { clock } from "../channels/media";
import { list, num, text, type Row } from "../discussions/data";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, SkeletonList } from "../ui/parts";
import { Aside } from "./Aside";
import "../channels/channels.css";

export function ContinueWatching() {
  const s = useAppState();
  const [rows, setRows] = useState<Row[] | undefined>();
  useEffect(() => {
    let live = true;
    list("video.progress.list", [{ limit: 20 }]).then((r) => live && setRows(r));
    return () => void (live = false);
  }, [s.documentsChangedAt, s.modal]);

  return (
    <Aside title={t("video.continue.title")} testId="continue-watching">
      {!rows ? (
        <SkeletonList rows={3} />
      ) : rows.length === 0 ? (
        <EmptyState icon="clock" title={t("video.continue.empty")} testId="continue-empty" />
      ) : (
        <div class="stack">
          <h3 class="section-title">{t("video.continue.recent")}</h3>
          <ul class="list" data-testid="continue-list">
            {rows.map((r) => {
              const progress = num(r.progress);
              const duration = num(r.duration);
              const finished = duration > 0 && progress >= duration - 1;
              const post = text(r.parentType) === "videoPost" ? text(r.parentHash) : "";
              const audio = text(r.type) === "audio";
              const body = (
                <>
                  <span class="avatar" aria-hidden="true">
                    <Icon name={audio ? "music" : "play"} size="sm" />
                  </span>
                  <span class="list-item-main">
                    <span class="list-item-title">{text(r.name) || (audio ? t("video.continue.audioFallback") : t("common.unknown"))}</span>
                    <span class="list-item-meta">{finished ? t("video.continue.watchAgain") : t("video.continue.resume", { time: clock(progress) })}</span>
                    {duration > 0 && (
                      <span class="progress" role="progressbar" aria-label={t("video.continue.resume", { time: clock(progress) })} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(Math.min(1, progress / duration) * 100)}>
                        <span class="progress-bar" style={{ width: `${Math.min(1, progress / duration) * 100}%` }} />
                      </span>
                    )}
                  </span>
                </>
              );
              return (
                <li>
                  {post ? (
                    <button type="button" class="list-item" data-testid={`continue-${text(r.hash)}`} onClick={() => openModal("modal:VideoViewer", post)}>
                      {body}
                    </button>
                  ) : (
                    <div class="list-item" data-testid={`continue-${text(r.hash)}`}>
                      {body}
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </Aside>
  );
}
