// One channel (the panel's subject): its banner, avatar, name and
// description, subscribing, its members and comments, and its video posts
// newest first, paged; its owner edits it and publishes videos from here.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { openAside, openModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { Poster, useDocument } from "../channels/media";
import { hx, list, membersOf, text, type Row } from "../discussions/data";
import { addDocument, deleteDocument } from "../forms/documents";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Markdown } from "../ui/Markdown";
import { EmptyState, SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { VideoTile } from "../views/ChannelsPage";
import { Aside } from "./Aside";
import "../channels/channels.css";

const PAGE = 50;

type Subscribed = { subscribed: boolean; hash?: string };

// A subscription carries its type's write rules, by which the store lets
// its owner remove it again.
async function subscribe(uid: string, channel: string) {
  const [e, rules] = await rpc("schema.writeRules", ["subscription"]);
  if (e !== undefined) return { ok: false as const, error: e };
  const write = rules && typeof rules === "object" && Object.keys(rules).length ? { write: rules } : {};
  return addDocument(uid, "subscription", { ...write, channelHash: hx(channel) });
}

export function ChannelDetail() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.subject;
  const channel = useDocument(hash, s.documentsChangedAt);
  const [videos, setVideos] = useState<Row[] | undefined>();
  const [limit, setLimit] = useState(PAGE);
  const [sub, setSub] = useState<Subscribed | undefined>();
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!hash) return;
    let live = true;
    list("videoPost.list", [{ parent: hx(hash), limit }]).then((v) => live && setVideos(v));
    return () => void (live = false);
  }, [hash, limit, s.documentsChangedAt]);

  useEffect(() => {
    if (!hash || !me) return;
    let live = true;
    rpc("subscription.check", [uidBytes(me.uid), hx(hash)]).then(([e, d]) => {
      if (!live) return;
      if (e !== undefined) {
        showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `subscription.check: ${errorText(e)}` });
        return;
      }
      const r = d as Row;
      setSub({ subscribed: r?.subscribed === true, hash: hexOf(r?.hash) });
    });
    return () => void (live = false);
  }, [hash, me?.uid, s.documentsChangedAt]);

  useEffect(() => {
    setVideos(undefined);
    setSub(undefined);
    setLimit(PAGE);
  }, [hash]);

  const toggle = async () => {
    if (!me || !hash || !sub) return;
    setBusy(true);
    const r = sub.subscribed && sub.hash ? await deleteDocument(me.uid, sub.hash) : await subscribe(me.uid, hash);
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: errorText(r.error) });
    setSub(sub.subscribed ? { subscribed: false } : { subscribed: true, hash: hexOf(r.data) });
  };

  const own = !!me && hexOf(channel?.uid) === me.uid;
  const member = own || (!!me && membersOf(channel ?? undefined).some((m) => m.uid === me.uid));
  const name = text(channel?.name);

  return (
    <Aside title={t("schema.channel.label")} testId="channel-detail">
      {channel === undefined ? (
        <SkeletonList rows={3} />
      ) : channel === null ? (
        <EmptyState icon="alert" title={t("channel.detail.missing")} testId="channel-detail-missing" />
      ) : (
        <div class="stack" data-hash={hash}>
          <Poster file={channel.banner} class="poster detail-banner" testId="channel-detail-banner" />
          <div class="detail-head">
            <Poster file={channel.avatar} size="square100" class="channel-avatar channel-avatar-lg" />
            <h2 class="detail-title" data-testid="channel-detail-name">{name || t("common.unknown")}</h2>
          </div>
          {text(channel.description) && <Markdown text={text(channel.description)} testId="channel-detail-description" />}
          <div class="detail-actions">
            {me && (
              <button type="button" class={`btn btn-sm${sub?.subscribed ? "" : " btn-primary"}`} data-testid="channel-subscribe" data-subscribed={String(!!sub?.subscribed)} disabled={!sub || busy} onClick={toggle}>
                {busy ? <Spinner /> : <Icon name={sub?.subscribed ? "check" : "plus"} size="sm" />}
                {sub?.subscribed ? t("channel.detail.unsubscribe") : t("channel.detail.subscribe")}
              </button>
            )}
            {member && (
              <button type="button" class="btn btn-sm" data-testid="channel-new-video" onClick={() => openModal("modal:VideoPostComposer", `channel:${hash}`)}>
                <Icon name="upload" size="sm" />
                {t("channel.detail.createVideo")}
              </button>
            )}
            {own && (
              <button type="button" class="btn btn-ghost btn-sm" data-testid="channel-edit" onClick={() => openModal("modal:ChannelComposer", hash)}>
                <Icon name="edit" size="sm" />
                {t("channel.detail.edit")}
              </button>
            )}
            <button type="button" class="btn btn-ghost btn-sm" data-testid="channel-members" onClick={() => openModal("modal:MembersPanel", hash)}>
              <Icon name="users" size="sm" />
              {t("channel.detail.members")}
            </button>
            <button type="button" class="btn btn-ghost btn-sm" data-testid="channel-comments" onClick={() => openAside("aside:Comments", hash)}>
              <Icon name="chat" size="sm" />
              {t("comments.title")}
            </button>
          </div>
          <h3 class="section-title">{videos ? t("channel.detail.videos", { count: videos.length }) : t("channel.detail.loadingVideos")}</h3>
          {!videos ? (
            <SkeletonList rows={2} />
          ) : videos.length === 0 ? (
            <EmptyState icon="tv" title={t("channel.detail.noVideos")} testId="channel-no-videos" />
          ) : (
            <div class="media-grid" data-testid="channel-videos">
              {videos.map((v) => (
                <VideoTile post={v} />
              ))}
            </div>
          )}
          {videos && videos.length >= limit && (
            <div class="media-more">
              <button type="button" class="btn btn-ghost btn-sm" data-testid="channel-videos-more" onClick={() => setLimit(limit + PAGE)}>
                {t("discussion.list.more")}
              </button>
            </div>
          )}
        </div>
      )}
    </Aside>
  );
}
