// One video post (the panel's subject): its poster, title, description
// (peer markdown through the renderer), length, resolution and tags, the
// channel it belongs to, watching it, its comments, and, for its author,
// editing it.
import { hexOf } from "../bridge/hash";
import { activeIdentity } from "../app/identity";
import { openAside, openModal } from "../app/navigation";
import { Poster, clock, durationOf, useDocument, videoFileOf } from "../channels/media";
import { text } from "../discussions/data";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Markdown } from "../ui/Markdown";
import { EmptyState, SkeletonList } from "../ui/parts";
import { Aside } from "./Aside";
import "../channels/channels.css";

export function VideoPost() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.subject;
  const post = useDocument(hash, s.documentsChangedAt);
  const channel = useDocument(hexOf(post?.parent), s.documentsChangedAt);
  const file = videoFileOf(post);
  const duration = durationOf(post);
  const resolution = text(file?.resolution);
  const tags = Array.isArray(post?.tags) ? (post!.tags as unknown[]).filter((x): x is string => typeof x === "string") : [];
  const own = !!me && hexOf(post?.uid) === me.uid;

  return (
    <Aside title={t("schema.videoPost.label")} testId="video-post">
      {post === undefined ? (
        <SkeletonList rows={3} />
      ) : post === null || !file ? (
        <EmptyState icon="alert" title={t("video.post.invalid")} testId="video-post-invalid" />
      ) : (
        <div class="stack" data-hash={hash}>
          <button type="button" class="media-tile" data-testid="video-post-poster" aria-label={t("video.post.watch")} onClick={() => openModal("modal:VideoViewer", hash)}>
            <div class="media-tile-art">
              <Poster file={post.bannerImage} testId="video-post-poster-image" />
              {duration > 0 && <span class="media-duration">{clock(duration)}</span>}
            </div>
          </button>
          <h2 class="detail-title" data-testid="video-post-title">{text(post.title) || t("common.unknown")}</h2>
          <div class="detail-meta">
            {duration > 0 && <span data-testid="video-post-duration">{t("video.post.duration", { duration: clock(duration) })}</span>}
            {resolution && <span>{t("video.post.resolution", { resolution })}</span>}
          </div>
          {channel && (
            <button type="button" class="btn btn-ghost btn-sm" style={{ alignSelf: "flex-start" }} data-testid="video-post-channel" onClick={() => openAside("aside:ChannelDetail", hexOf(post.parent))}>
              <Icon name="tv" size="sm" />
              {text(channel.name) || t("common.unknown")}
            </button>
          )}
          <div class="detail-actions">
            <button type="button" class="btn btn-primary btn-sm" data-testid="video-post-watch" onClick={() => openModal("modal:VideoViewer", hash)}>
              <Icon name="play" size="sm" />
              {t("video.post.watch")}
            </button>
            <button type="button" class="btn btn-ghost btn-sm" data-testid="video-post-comments" onClick={() => openAside("aside:Comments", hash)}>
              <Icon name="chat" size="sm" />
              {t("comments.title")}
            </button>
            {own && (
              <button type="button" class="btn btn-ghost btn-sm" data-testid="video-post-edit" onClick={() => openModal("modal:VideoPostComposer", `post:${hash}`)}>
                <Icon name="edit" size="sm" />
                {t("common.edit")}
              </button>
            )}
          </div>
          {text(post.description) && <Markdown text={text(post.description)} testId="video-post-description" />}
          {tags.length > 0 && (
            <div class="tags">
              {tags.map((tag) => (
                <span class="badge">{tag}</span>
              ))}
            </div>
          )}
        </div>
      )}
    </Aside>
  );
}
