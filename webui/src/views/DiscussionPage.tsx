// The discussions: the list (newest activity first, unread marked), the
// pending invitations, and the open discussion with its comments, threads
// and the composer.
import type { ComponentChildren } from "preact";
import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import type { OpenComment } from "../bridge/store";
import { activeIdentity, uidBytes } from "../app/identity";
import { open, openAside, openDiscussion, openModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { relativeTime } from "../app/time";
import { plain } from "../channels/text";
import { commentPage, hx, list, withNewest, membersOf, num, ownDiscussions, PAGE, text, unreadOf, type Row } from "../discussions/data";
import { CommentItem } from "../discussions/CommentItem";
import { CommentComposer } from "../discussions/CommentComposer";
import { PendingInvites } from "../discussions/PendingInvites";
import { t } from "../i18n";
import { useAppState, useLocale } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Avatar, EmptyState, SkeletonList, Spinner } from "../ui/parts";
import "../discussions/discussions.css";

const LIST_PAGE = 50;

function DiscussionList({ uid, changedAt, current }: { uid: string; changedAt: number; current?: string }) {
  const [rows, setRows] = useState<Row[] | undefined>();
  // Whether the listing filled its page (more may follow).
  const [full, setFull] = useState(false);
  const [unread, setUnread] = useState<Set<string>>(new Set());
  const [limit, setLimit] = useState(LIST_PAGE);
  // A read mark clears the unread mark of its discussion.
  const [reads, setReads] = useState(0);
  useEffect(() => {
    const onRead = () => setReads((n) => n + 1);
    window.addEventListener("ostrel-read", onRead);
    return () => window.removeEventListener("ostrel-read", onRead);
  }, []);
  useEffect(() => {
    let live = true;
    Promise.all([list("discussion.list", [uidBytes(uid), { limit }]), list("readCursor.list", [uidBytes(uid)])]).then(async ([d, c]) => {
      const own = await ownDiscussions(d);
      if (!live) return;
      setRows(own);
      setFull(d.length >= limit);
      setUnread(unreadOf(own, c));
    });
    return () => void (live = false);
  }, [uid, changedAt, limit, reads]);

  return (
    <section class="disc-list" data-testid="discussion-list">
      <header class="disc-list-header">
        <h2 class="section-title">{t("action.nav.discussions.label")}</h2>
        <span class="spacer" />
        <button type="button" class="icon-btn" data-testid="discussion-new" aria-label={t("discussion.composer.createTitle")} title={t("discussion.composer.createTitle")} onClick={() => openModal("modal:DiscussionComposer")}>
          <Icon name="plus" />
        </button>
      </header>
      <PendingInvites uid={uid} changedAt={changedAt} />
      {!rows ? (
        <SkeletonList rows={4} />
      ) : rows.length === 0 ? (
        <EmptyState icon="chat" title={t("discussion.list.emptyTitle")} text={t("discussion.list.emptyText")} testId="discussion-list-empty">
          <button type="button" class="btn btn-primary" data-testid="discussion-list-start" onClick={() => openModal("modal:DiscussionComposer")}>
            {t("discussion.composer.createButton")}
          </button>
        </EmptyState>
      ) : (
        <ul class="list disc-rows">
          {rows.map((d) => {
            const h = hexOf(d.hash)!;
            const name = text(d.name) || t("common.unknown");
            const at = Math.max(num(d.latestMessageTime), num(d.createdAt));
            return (
              <li>
                <button type="button" class="list-item" aria-current={h === current ? "true" : undefined} data-testid={`discussion-row-${h}`} data-unread={String(unread.has(h))} onClick={() => openDiscussion(h)}>
                  <Avatar name={name} />
                  <div class="list-item-main">
                    <span class="list-item-title">{name}</span>
                    <span class="list-item-meta">
                      {t("discussion.memberCount", { count: membersOf(d).length })}
                      {at ? ` · ${relativeTime(at)}` : ""}
                    </span>
                  </div>
                  {unread.has(h) && <span class="unread-dot" data-testid={`discussion-unread-${h}`} aria-label={t("discussion.list.unread")} title={t("discussion.list.unread")} />}
                </button>
              </li>
            );
          })}
          {full && (
            <li class="disc-more">
              <button type="button" class="btn btn-ghost btn-sm" data-testid="discussion-list-more" onClick={() => setLimit(limit + LIST_PAGE)}>
                {t("discussion.list.more")}
              </button>
            </li>
          )}
        </ul>
      )}
    </section>
  );
}

// Pages asked for while looking for a comment further back.
const HUNT_PAGE = 200;

// The comments in blocks of a page each, every comment in the block it
// first came in (so no row moves, and none is drawn anew): the browser lays
// out and hit-tests a block as one while it is far from the view, so a
// discussion of thousands costs about what one of a few pages does.
class Blocks {
  private readonly of = new Map<string, number>();
  private first = 0;
  private last = 0;
  private lastSize = 0;

  // Comments read earlier, placed before all others.
  before(rows: Row[]): void {
    for (let end = rows.length; end > 0; end -= PAGE) {
      this.first--;
      for (const r of rows.slice(Math.max(0, end - PAGE), end)) this.of.set(hexOf(r.hash)!, this.first);
    }
  }

  // Comments not placed yet, after all others.
  after(rows: Row[]): void {
    for (const r of rows) {
      const h = hexOf(r.hash)!;
      if (this.of.has(h)) continue;
      if (this.lastSize >= PAGE) {
        this.last++;
        this.lastSize = 0;
      }
      this.of.set(h, this.last);
      this.lastSize++;
    }
  }

  // The rows in runs of one block each, in order.
  runs(rows: Row[]): { block: number; rows: Row[] }[] {
    const out: { block: number; rows: Row[] }[] = [];
    for (const r of rows) {
      const block = this.of.get(hexOf(r.hash)!) ?? this.last;
      const run = out[out.length - 1];
      if (run && run.block === block) run.rows.push(r);
      else out.push({ block, rows: [r] });
    }
    return out;
  }
}

// The comment at the top of the view (the first whose bottom is below the
// view's top) with its distance from that top; blocks are looked at first,
// so that the comments of blocks far above are not laid out for it.
function topComment(view: HTMLElement): { el: HTMLElement; at: number } | undefined {
  const top = view.getBoundingClientRect().top;
  for (const block of Array.from(view.children)) {
    if (!block.classList.contains("comment-block") || block.getBoundingClientRect().bottom <= top) continue;
    for (const el of Array.from(block.children) as HTMLElement[]) {
      const r = el.getBoundingClientRect();
      if (r.bottom > top) return { el, at: r.top - top };
    }
  }
  return undefined;
}

// A block of comments: drawn whole once, so that its size is known, then
// left out of layout while far from the view (see .comment-block).
function Block({ children }: { children: ComponentChildren }) {
  const [settled, setSettled] = useState(false);
  useEffect(() => setSettled(true), []);
  return <div class={`comment-block${settled ? " settled" : ""}`}>{children}</div>;
}

// The open discussion: its newest page of comments, earlier pages on demand,
// a read mark once the newest comment is in view. `target`: a comment to
// bring into view and mark, earlier pages read until it shows.
function Thread({ uid, hash, changedAt, compact, target }: { uid: string; hash: string; changedAt: number; compact?: boolean; target?: OpenComment }) {
  useLocale();
  const [disc, setDisc] = useState<Row | null | undefined>();
  const [comments, setComments] = useState<Row[] | undefined>();
  const [more, setMore] = useState(false);
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const [replyTo, setReplyTo] = useState<Row | undefined>();
  const [editing, setEditing] = useState<Row | undefined>();
  const end = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const marked = useRef(0);
  const blocks = useRef(new Blocks());
  // The comment that was at the top of the view when earlier comments were
  // asked for, held at the same place as they come in above it and as the
  // blocks around it settle to their sizes, until the person scrolls.
  const pin = useRef<{ el: HTMLElement; at: number } | undefined>();
  const keepPin = () => {
    const s = scroller.current;
    const p = pin.current;
    if (!s || !p) return;
    if (!p.el.isConnected) return void (pin.current = undefined);
    const moved = p.el.getBoundingClientRect().top - s.getBoundingClientRect().top - p.at;
    if (Math.abs(moved) >= 0.5) s.scrollTop += moved;
  };
  // Before the paint of every render, and whenever a block changes size.
  useLayoutEffect(() => {
    keepPin();
    const s = scroller.current;
    if (!s || !pin.current) return;
    const sizes = new ResizeObserver(keepPin);
    for (const block of Array.from(s.children)) if (block.classList.contains("comment-block")) sizes.observe(block);
    return () => sizes.disconnect();
  });
  // The person's own scrolling lets go of it.
  useEffect(() => {
    const s = scroller.current;
    if (!s) return;
    const release = () => void (pin.current = undefined);
    const events = ["wheel", "touchstart", "keydown", "pointerdown"] as const;
    for (const e of events) s.addEventListener(e, release, { passive: true });
    return () => {
      for (const e of events) s.removeEventListener(e, release);
    };
  }, []);

  useEffect(() => {
    let live = true;
    rpc("discussion.get", [hx(hash)]).then(([e, d]) => live && setDisc(e === undefined && d && typeof d === "object" ? (d as Row) : null));
    return () => void (live = false);
  }, [hash, changedAt]);

  // The newest page again on every change; earlier pages already shown stay.
  const shown = useRef<Row[] | undefined>();
  shown.current = comments;
  useEffect(() => {
    let live = true;
    commentPage(hash).then((page) => {
      if (!live) return;
      const prev = shown.current;
      blocks.current.after(page);
      if (!prev || page.length < PAGE) {
        setComments(page);
        setMore(page.length === PAGE);
        return;
      }
      setComments(withNewest(prev, page));
    });
    return () => void (live = false);
  }, [hash, changedAt]);

  useEffect(() => {
    shown.current = undefined;
    pin.current = undefined;
    blocks.current = new Blocks();
    setComments(undefined);
    setMore(false);
    setReplyTo(undefined);
    setEditing(undefined);
    marked.current = 0;
  }, [hash]);

  const newest = comments?.length ? num(comments[comments.length - 1].createdAt) : 0;

  // The read mark follows the newest comment into view. Replies are the
  // discussion's activity too, though listed in their threads: the mark
  // covers the latest of it, or a reply would leave the discussion unread.
  const latest = Math.max(newest, disc && hexOf(disc.hash) === hash ? num(disc.latestMessageTime) : 0);
  useEffect(() => {
    const el = end.current;
    if (!el || !newest || latest <= marked.current) return;
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting) || latest <= marked.current) return;
      marked.current = latest;
      void rpc("readCursor.mark", [uidBytes(uid), hx(hash), latest]).then(() => window.dispatchEvent(new Event("ostrel-read")));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [newest, latest, hash, uid]);

  // Scrolled to the newest on first load and when a comment is added.
  useEffect(() => {
    const s = scroller.current;
    if (s && !loadingEarlier) {
      pin.current = undefined;
      s.scrollTop = s.scrollHeight;
    }
  }, [newest, hash]);

  const earlier = async (size = PAGE) => {
    if (!comments?.length) return;
    setLoadingEarlier(true);
    const s = scroller.current;
    // Kept by the comment now at the top, not by the height below it: the
    // heights of blocks far from the view are estimates until drawn.
    pin.current = s ? topComment(s) : undefined;
    // Comments made in the same millisecond as the oldest shown are asked
    // for again and dropped here, so none is skipped.
    const oldest = num(comments[0].createdAt);
    const ties = comments.filter((c) => num(c.createdAt) === oldest).length;
    const known = new Set(comments.map((c) => hexOf(c.hash)));
    const page = await commentPage(hash, oldest + 1, size + ties);
    const fresh = page.filter((c) => !known.has(hexOf(c.hash)));
    blocks.current.before(fresh);
    setComments((c) => [...fresh, ...(c ?? [])]);
    setMore(page.length === size + ties);
    setLoadingEarlier(false);
  };

  // A comment asked for: earlier pages until it (or the comment it
  // answers) shows, then it is scrolled to, once per asking.
  const top = target?.discussion === hash ? (target.replyTo ?? target.comment) : undefined;
  const reached = useRef<number>();
  useEffect(() => {
    if (!target || !top || !comments || loadingEarlier || reached.current === target.at) return;
    const el = scroller.current?.querySelector<HTMLElement>(`[data-testid="comment-${top}"]`);
    if (el) {
      reached.current = target.at;
      pin.current = undefined;
      el.scrollIntoView({ block: "center" });
      el.focus({ preventScroll: true });
    } else if (more) {
      void earlier(HUNT_PAGE);
    } else {
      // Gone (deleted since it was found): nothing further back to read.
      reached.current = target.at;
    }
  }, [target?.at, top, comments, more, loadingEarlier]);

  if (disc === null) {
    return <EmptyState icon="alert" title={t("discussion.page.notFound")} testId="discussion-not-found" />;
  }
  const name = text(disc?.name);
  const members = membersOf(disc ?? undefined);

  return (
    <section class="disc-thread" data-testid={compact ? "comments-thread" : "discussion-thread"} data-hash={hash}>
      {!compact && (
        <header class="disc-thread-header">
          <div class="list-item-main">
            <h2 class="disc-title" data-testid="discussion-title">{name || <span class="skeleton" style={{ width: "160px", height: "18px", display: "inline-block" }} />}</h2>
            {disc?.description ? <span class="list-item-meta">{plain(text(disc.description))}</span> : <span class="list-item-meta">{t("discussion.memberCount", { count: members.length })}</span>}
          </div>
          <button type="button" class="btn btn-ghost btn-sm" data-testid="discussion-members" onClick={() => openModal("modal:MembersPanel", hash)}>
            <Icon name="users" size="sm" />
            {t("discussion.memberCount", { count: members.length })}
          </button>
          <button type="button" class="icon-btn" data-testid="discussion-compose" aria-label={t("comment.composer.title")} title={t("comment.composer.title")} onClick={() => openModal("modal:Composer", hash)}>
            <Icon name="edit" />
          </button>
          <button type="button" class="icon-btn" data-testid="discussion-detail" aria-label={t("discussion.detail.title")} title={t("discussion.detail.title")} onClick={() => openAside("aside:DiscussionDetail", hash)}>
            <Icon name="info" />
          </button>
        </header>
      )}
      <div class="disc-comments" ref={scroller} data-testid="discussion-comments">
        {more && (
          <div class="disc-earlier">
            <button type="button" class="btn btn-ghost btn-sm" data-testid="comments-earlier" disabled={loadingEarlier} onClick={() => earlier()}>
              {loadingEarlier ? <Spinner /> : null}
              {t("discussion.detail.earlier")}
            </button>
          </div>
        )}
        {!comments ? (
          <SkeletonList rows={3} />
        ) : comments.length === 0 ? (
          <EmptyState icon="chat" title={t("discussion.detail.empty")} testId="comments-empty" />
        ) : (
          blocks.current.runs(comments).map((run) => (
            <Block key={run.block}>
              {run.rows.map((c) => {
                const h = hexOf(c.hash)!;
                return <CommentItem key={h} row={c} me={uid} onReply={setReplyTo} onEdit={setEditing} marked={!!top && h === target?.comment} markReply={top === h && target?.replyTo ? target.comment : undefined} />;
              })}
            </Block>
          ))
        )}
        <div ref={end} class="disc-end" data-testid="comments-end" />
      </div>
      <CommentComposer
        uid={uid}
        discussion={hash}
        replyTo={replyTo}
        editing={editing}
        onDone={() => {
          setReplyTo(undefined);
          setEditing(undefined);
        }}
      />
    </section>
  );
}

// Drawn again only when what it shows changes, not on every change of the
// app's state (a download's progress, a peer online).
export const DiscussionThread = memo(Thread);

export function DiscussionPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  if (!me) return <EmptyState icon="user" title={t("splash.waitingIdentity.title")} text={t("splash.waitingIdentity.hint")} />;
  return (
    <div class="disc-page" data-testid="discussion-page">
      <DiscussionList uid={me.uid} changedAt={s.documentsChangedAt} current={s.openDiscussion} />
      {s.openDiscussion ? (
        <DiscussionThread uid={me.uid} hash={s.openDiscussion} changedAt={s.documentsChangedAt} target={s.openComment} />
      ) : (
        <div class="disc-none">
          <EmptyState icon="chat" title={t("discussion.page.nothingSelected")} testId="discussion-none" />
        </div>
      )}
    </div>
  );
}
