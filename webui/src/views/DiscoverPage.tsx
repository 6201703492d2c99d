// Discover: the cards contacts' public documents announce, newest first,
// paged and filtered by type; opening one shows its document, or, when it
// is not on this device yet, waits while it is fetched until a change
// brings it. A forum's card is followed from here. The search field looks
// through this device's own index, debounced, its results by type. What is
// being fetched shows in the transfer panel, one click away.
import { useEffect, useRef, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { openAside, openCollection, openComment, openDiscussion, openDocumentComment, openForum } from "../app/navigation";
import { rpc } from "../app/rpc";
import { Poster, clock, plain } from "../channels/media";
import { searchable } from "../channels/text";
import { hx, list, num, text, typeOf, type Row } from "../discussions/data";
import { usePersonName } from "../discussions/CommentItem";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon, type IconName } from "../ui/Icon";
import { EmptyState, SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import "../channels/channels.css";

const PAGE = 50;
const SEARCH_PAGE = 20;
const DEBOUNCE_MS = 300;

// The card types one can filter by.
const TYPES = ["channel", "videoPost", "forum"];

// Searchable types in the order their results are shown.
const RESULT_TYPES = ["videoPost", "channel", "card", "discussion", "comment", "album", "playlist", "presentation", "profile"];
// A result's icon by the type it opens (a card by the type it announces).
const RESULT_ICONS: Record<string, IconName> = { channel: "tv", videoPost: "play", profile: "user", album: "image", playlist: "music", presentation: "presentation", forum: "forum" };


// The document whose comments a discussion holds (a video post, a
// channel), when it holds some: they are shown with it.
async function commentsHolder(discussion: Row | undefined): Promise<string | undefined> {
  const parent = hexOf(discussion?.parent);
  if (!parent) return undefined;
  const type = await typeOf(parent);
  return type !== undefined && type !== "workspace" ? parent : undefined;
}

// A comment where it lives: in its discussion, or in the comments of the
// document its discussion belongs to; a reply in its thread.
async function openCommentOf(hash: string, doc: Row | undefined): Promise<boolean> {
  const discussion = hexOf(doc?.parent);
  if (!discussion) return false;
  const [e, d] = await rpc("discussion.get", [hx(discussion)]);
  if (e !== undefined) {
    showToast({ kind: "error", text: msg("discover.toast.notHere"), details: `discussion.get: ${errorText(e)}` });
    return true;
  }
  const replyTo = hexOf(doc?.replyTo);
  const holder = await commentsHolder(d as Row);
  if (holder) openDocumentComment(holder, discussion, hash, replyTo);
  else openComment(discussion, hash, replyTo);
  return true;
}

// Where a document of a type opens: the screen where it lives.
async function openDocument(type: string, hash: string, doc?: Row): Promise<boolean> {
  switch (type) {
    case "channel":
      openAside("aside:ChannelDetail", hash);
      return true;
    case "videoPost":
      openAside("aside:VideoPost", hash);
      return true;
    case "discussion": {
      const holder = await commentsHolder(doc);
      if (holder) openAside("aside:Comments", holder);
      else openDiscussion(hash);
      return true;
    }
    case "comment":
      return openCommentOf(hash, doc);
    case "album":
    case "playlist":
    case "presentation":
      openCollection(type, hash, hexOf(doc?.parent));
      return true;
    case "profile": {
      const uid = hexOf(doc?.uid);
      if (uid) openAside("aside:UserCard", uid);
      return !!uid;
    }
    default:
      return false;
  }
}

function typeLabel(type: string): string {
  switch (type) {
    case "channel":
      return t("schema.channel.label");
    case "videoPost":
      return t("schema.videoPost.label");
    case "forum":
      return t("discover.forum.badge");
    case "card":
      return t("schema.card.label");
    case "discussion":
      return t("schema.discussion.label");
    case "comment":
      return t("schema.comment.label");
    case "album":
      return t("schema.album.label");
    case "playlist":
      return t("schema.playlist.label");
    case "presentation":
      return t("schema.presentation.label");
    case "profile":
      return t("schema.profile.label");
    default:
      return type;
  }
}

function Byline({ uid, me }: { uid: string | undefined; me: string | undefined }) {
  const name = usePersonName(uid);
  if (!uid) return null;
  return <span class="media-tile-meta">{uid === me ? t("discover.card.byYou") : t("discover.card.by", { name })}</span>;
}

function CardTile({ card, me, fetching, followed, onOpen, onFollow }: { card: Row; me: string | undefined; fetching: boolean; followed: boolean; onOpen: () => void; onFollow: () => void }) {
  const h = hexOf(card.hash)!;
  const type = text(card.refType);
  const duration = num(card.duration);
  const forum = type === "forum";
  return (
    <article class="discover-card" data-testid={`card-${h}`} data-ref={hexOf(card.ref)} data-type={type}>
      {!forum && (
        <div class="media-tile-art">
          <Poster file={card.poster} icon={type === "channel" ? "tv" : "play"} testId={`card-poster-${h}`} />
          {duration > 0 && <span class="media-duration" data-testid={`card-duration-${h}`}>{clock(duration)}</span>}
        </div>
      )}
      <div class="discover-card-body">
        <span class="row" style={{ gap: "6px" }}>
          <span class="badge">{typeLabel(type)}</span>
        </span>
        <h3 class="discover-card-title" data-testid={`card-title-${h}`}>{text(card.title)}</h3>
        {text(card.summary) && <p class="discover-card-summary">{plain(text(card.summary))}</p>}
        <Byline uid={hexOf(card.uid)} me={me} />
      </div>
      <div class="discover-card-foot">
        {forum ? (
          <button type="button" class={`btn btn-sm${followed ? "" : " btn-primary"}`} data-testid={`card-follow-${h}`} disabled={followed || fetching || !me} onClick={onFollow}>
            {fetching ? <Spinner /> : <Icon name={followed ? "check" : "plus"} size="sm" />}
            {followed ? t("discover.forum.followed") : fetching ? t("discover.forum.following") : t("discover.forum.follow")}
          </button>
        ) : (
          <button type="button" class="btn btn-sm btn-primary" data-testid={`card-open-${h}`} data-state={fetching ? "fetching" : "idle"} disabled={fetching || !me} onClick={onOpen}>
            {fetching ? <Spinner /> : <Icon name={type === "videoPost" ? "play" : "tv"} size="sm" />}
            {fetching ? t("discover.card.requested") : t("action.card.open.label")}
          </button>
        )}
      </div>
    </article>
  );
}

function Results({ query, types, onOpen }: { query: string; types: string[]; onOpen: (row: Row, type: string) => void }) {
  const [rows, setRows] = useState<Row[] | undefined>();
  const [more, setMore] = useState(false);
  const ask = (skip: number) => {
    const opts: Row = { limit: SEARCH_PAGE, skip, scope: "local" };
    if (types.length) opts.types = types;
    return list("search", [query, opts]);
  };
  useEffect(() => {
    let live = true;
    setRows(undefined);
    ask(0).then((r) => {
      if (!live) return;
      setRows(r);
      setMore(r.length === SEARCH_PAGE);
    });
    return () => void (live = false);
  }, [query, types.join(",")]);

  if (!rows) return <SkeletonList rows={3} />;
  if (rows.length === 0) return <EmptyState icon="search" title={t("discover.empty.noMatch")} testId="discover-no-match" />;
  // A card of a document that is itself among the results says it twice.
  const found = new Set(rows.map((r) => hexOf(r.hash)));
  const shown = rows.filter((r) => text(r.docType) !== "card" || !found.has(hexOf(r.ref)));
  const groups = RESULT_TYPES.map((type) => ({ type, rows: shown.filter((r) => text(r.docType) === type) })).filter((g) => g.rows.length);
  return (
    <div class="stack" data-testid="discover-results">
      {groups.map((g) => (
        <section class="result-group" data-testid={`results-${g.type}`}>
          <h2 class="section-title">{typeLabel(g.type)}</h2>
          <ul class="list">
            {g.rows.map((r) => {
              const h = hexOf(r.hash)!;
              const title = text(r.title) || text(r.name) || text(r.alias) || text(r.comment) || t("common.unknown");
              const body = plain(text(r.description) || text(r.summary));
              const type = g.type === "card" ? text(r.refType) : g.type;
              return (
                <li>
                  <button type="button" class="list-item result-row" data-testid={`result-${h}`} data-type={type} onClick={() => onOpen(r, g.type)}>
                    <span class="avatar" aria-hidden="true">
                      <Icon name={RESULT_ICONS[type] ?? "chat"} size="sm" />
                    </span>
                    <span class="list-item-main">
                      <span class="list-item-title">{title}</span>
                      {body && <span class="list-item-meta">{body}</span>}
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      {more && (
        <div class="media-more">
          <button type="button" class="btn btn-ghost btn-sm" data-testid="discover-results-more" onClick={() => ask(rows.length).then((r) => (setRows([...rows, ...r]), setMore(r.length === SEARCH_PAGE)))}>
            {t("discussion.list.more")}
          </button>
        </div>
      )}
    </div>
  );
}

export function DiscoverPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [field, setField] = useState("");
  const [query, setQuery] = useState("");
  const [type, setType] = useState("");
  const [cards, setCards] = useState<Row[] | undefined>();
  const [limit, setLimit] = useState(PAGE);
  // Cards opened whose document is being fetched, by card hash.
  const [fetching, setFetching] = useState<Record<string, Row>>({});
  const [followed, setFollowed] = useState<Set<string>>(new Set());
  const timer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => {
    let live = true;
    const opts: Row = { limit, skip: 0 };
    if (type) opts.refType = type;
    list("card.list", [opts]).then((c) => live && setCards(c));
    return () => void (live = false);
  }, [s.documentsChangedAt, limit, type]);

  useEffect(() => {
    if (!me) return;
    let live = true;
    rpc("forum.list", [{ uid: uidBytes(me.uid) }]).then(([e, d]) => {
      if (!live || e !== undefined || !Array.isArray(d)) return;
      setFollowed(new Set((d as Row[]).map((f) => hexOf(f.key)!).filter(Boolean)));
    });
    return () => void (live = false);
  }, [me?.uid, s.documentsChangedAt]);

  // card.open: present → its screen; absent → fetched by the sync, asked
  // again at every change until it is here.
  const open = async (card: Row, quiet = false): Promise<void> => {
    if (!me) return;
    const h = hexOf(card.hash)!;
    const [e, d] = await rpc("card.open", [uidBytes(me.uid), hx(h)]);
    if (e !== undefined) {
      setFetching(({ [h]: _, ...rest }) => rest);
      showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `card.open: ${errorText(e)}` });
      return;
    }
    const r = d as Row;
    const ref = hexOf(r.ref)!;
    if (r.present === true) {
      setFetching(({ [h]: _, ...rest }) => rest);
      if (!(await openDocument(text(card.refType), ref))) showToast({ kind: "info", text: msg("discover.toast.present", { title: text(card.title) }) });
      return;
    }
    setFetching((f) => ({ ...f, [h]: card }));
    if (!quiet) showToast({ kind: "info", text: msg(hexOf(card.uid) === me.uid ? "discover.toast.fetchingOwn" : "discover.toast.fetching", { title: text(card.title) }) });
  };
  useEffect(() => {
    for (const card of Object.values(fetching)) void open(card, true);
  }, [s.documentsChangedAt]);

  const follow = async (card: Row) => {
    if (!me) return;
    const h = hexOf(card.hash)!;
    setFetching((f) => ({ ...f, [h]: card }));
    const [e, made] = await rpc("forum.follow", [{ uid: uidBytes(me.uid), title: text(card.title), description: text(card.summary), license: card.license }]);
    setFetching(({ [h]: _, ...rest }) => rest);
    if (e !== undefined) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `forum.follow: ${errorText(e)}` });
    setFollowed((f) => new Set([...f, hexOf(card.ref)!]));
    // The forum opens at once, syncing until its posts arrive.
    const key = text((made as { key?: unknown } | undefined)?.key);
    if (key) openForum(key, true);
  };

  // A search result: a card as its tile opens it (a forum followed first),
  // any other document where it lives.
  const openFound = (r: Row, type: string) => {
    if (type !== "card") return void openDocument(type, hexOf(r.hash)!, r);
    if (text(r.refType) !== "forum") return void open(r);
    const key = hexOf(r.ref);
    if (key && followed.has(key)) openForum(key);
    else void follow(r);
  };

  const onInput = (value: string) => {
    setField(value);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setQuery(value.trim()), DEBOUNCE_MS);
  };
  useEffect(() => () => clearTimeout(timer.current), []);

  const searching = query !== "";
  return (
    <div class="feed-page" data-testid="discover-page">
      <header class="media-header">
        <h1 class="media-heading">{t("action.nav.discover.label")}</h1>
        <span class="spacer" />
        <button type="button" class="btn btn-ghost btn-sm" data-testid="discover-transfers" onClick={() => openAside("aside:Transfer")}>
          <Icon name="download" size="sm" />
          {t("media.viewTransfers")}
        </button>
      </header>
      <div class="discover-toolbar">
        <label class="discover-search">
          <Icon name="search" size="sm" />
          <input
            type="search"
            class="input"
            data-testid="discover-search"
            aria-label={t("common.search")}
            placeholder={t("discover.search.placeholder")}
            value={field}
            onInput={(e) => onInput((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") onInput("");
            }}
          />
        </label>
        <div class="row" role="group" style={{ gap: "6px" }} title={t("discover.scope.tooltip")} aria-label={t("discover.scope.label")}>
          <span class="text-muted text-sm">{t("discover.scope.label")}</span>
          {TYPES.map((x) => (
            <button type="button" class="discover-type" aria-pressed={type === x} data-testid={`discover-type-${x}`} onClick={() => setType(type === x ? "" : x)}>
              {type === x && <Icon name="check" size="sm" />}
              {typeLabel(x)}
            </button>
          ))}
        </div>
      </div>
      {searching ? (
        searchable(query) ? (
          <Results query={query} types={type === "forum" ? ["card"] : type ? [type] : []} onOpen={openFound} />
        ) : (
          <EmptyState icon="search" title={t("discover.empty.noMatch")} testId="discover-no-match" />
        )
      ) : !cards ? (
        <SkeletonList rows={4} />
      ) : cards.length === 0 ? (
        <EmptyState icon="compass" title={t("discover.empty.nothing")} testId="discover-empty" />
      ) : (
        <>
          <div class="discover-grid" data-testid="discover-cards">
            {cards.map((c) => (
              <CardTile card={c} me={me?.uid} fetching={!!fetching[hexOf(c.hash)!]} followed={followed.has(hexOf(c.ref) ?? "")} onOpen={() => open(c)} onFollow={() => follow(c)} />
            ))}
          </div>
          {cards.length >= limit && (
            <div class="media-more">
              <button type="button" class="btn btn-ghost btn-sm" data-testid="discover-more" onClick={() => setLimit(limit + PAGE)}>
                {t("discussion.list.more")}
              </button>
            </div>
          )}
        </>
      )}
    </div>
  );
}
