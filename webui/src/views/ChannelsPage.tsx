// The channels: every channel newest first, paged, and the newest videos
// across them; from here the channel composer, a channel's detail, a video
// post, continue watching and the subscriptions open.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity } from "../app/identity";
import { openAside, openModal } from "../app/navigation";
import { Poster, clock, durationOf, plain } from "../channels/media";
import { list, text, type Row } from "../discussions/data";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { EmptyState, SkeletonList } from "../ui/parts";
import "../channels/channels.css";

const PAGE = 50;

// A video post as a tile: its poster (or a placeholder), title and length.
export function VideoTile({ post }: { post: Row }) {
  const h = hexOf(post.hash)!;
  const duration = durationOf(post);
  return (
    <button type="button" class="media-tile" data-testid={`video-tile-${h}`} onClick={() => openAside("aside:VideoPost", h)}>
      <div class="media-tile-art">
        <Poster file={post.bannerImage} />
        {duration > 0 && <span class="media-duration">{clock(duration)}</span>}
      </div>
      <span class="media-tile-title">{text(post.title) || t("common.unknown")}</span>
    </button>
  );
}

export function ChannelsPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [channels, setChannels] = useState<Row[] | undefined>();
  const [videos, setVideos] = useState<Row[] | undefined>();
  const [limit, setLimit] = useState(PAGE);
  useEffect(() => {
    let live = true;
    Promise.all([list("channel.list", [{ limit, skip: 0 }]), list("videoPost.list", [{ limit: PAGE, skip: 0 }])]).then(([c, v]) => {
      if (!live) return;
      setChannels(c);
      setVideos(v);
    });
    return () => void (live = false);
  }, [s.documentsChangedAt, limit]);

  return (
    <div class="feed-page" data-testid="channels-page">
      <header class="media-header">
        <h1 class="media-heading">{t("action.nav.channels.label")}</h1>
        <button type="button" class="btn btn-primary" data-testid="channels-new" disabled={!me} onClick={() => openModal("modal:ChannelComposer")}>
          <Icon name="plus" size="sm" />
          {t("channels.header.create")}
        </button>
        <button type="button" class="btn btn-ghost" data-testid="channels-continue" onClick={() => openAside("aside:ContinueWatching")}>
          <Icon name="clock" size="sm" />
          {t("channels.header.continue")}
        </button>
        <button type="button" class="btn btn-ghost" data-testid="channels-subscriptions" onClick={() => openAside("aside:Subscriptions")}>
          <Icon name="check" size="sm" />
          {t("channels.header.subscriptions")}
        </button>
      </header>
      {!channels ? (
        <SkeletonList rows={4} />
      ) : channels.length === 0 ? (
        <EmptyState icon="tv" title={t("channels.empty")} testId="channels-empty">
          <button type="button" class="btn btn-primary" data-testid="channels-empty-new" disabled={!me} onClick={() => openModal("modal:ChannelComposer")}>
            {t("channels.header.create")}
          </button>
        </EmptyState>
      ) : (
        <>
          <ul class="channel-grid" data-testid="channel-list">
            {channels.map((c) => {
              const h = hexOf(c.hash)!;
              const name = text(c.name) || t("common.unknown");
              return (
                <li>
                  <button type="button" class="channel-tile" data-testid={`channel-row-${h}`} onClick={() => openAside("aside:ChannelDetail", h)}>
                    <Poster file={c.avatar} size="square100" class="channel-avatar" />
                    <span class="channel-tile-main">
                      <span class="list-item-title">{name}</span>
                      {text(c.description) && <span class="list-item-meta channel-tile-text">{plain(text(c.description))}</span>}
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
          {channels.length >= limit && (
            <div class="media-more">
              <button type="button" class="btn btn-ghost btn-sm" data-testid="channels-more" onClick={() => setLimit(limit + PAGE)}>
                {t("discussion.list.more")}
              </button>
            </div>
          )}
          {videos && videos.length > 0 && (
            <section class="stack">
              <h2 class="section-title">{t("channel.detail.videos", { count: videos.length })}</h2>
              <div class="media-grid" data-testid="video-list">
                {videos.map((v) => (
                  <VideoTile post={v} />
                ))}
              </div>
            </section>
          )}
        </>
      )}
    </div>
  );
}
