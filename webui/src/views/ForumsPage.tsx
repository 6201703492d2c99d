// The forums: the followed forums with their last activity, a forum's posts
// page by page (each post once), a post with its comments threaded by the
// comment they answer, scores, labels and withdrawal. A forum just followed
// shows that its posts are on their way until forum sync brings them.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { Hash, hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { open, openForum, openModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { relativeTime } from "../app/time";
import { usePersonName } from "../discussions/CommentItem";
import { num, text } from "../discussions/data";
import {
  appendPage,
  call,
  commentOk,
  comments as loadComments,
  forums as loadForums,
  LIMITS,
  nextBefore,
  postPage,
  POSTS_PAGE,
  react,
  rememberPosts,
  statements,
  threadOf,
  visibleThreads,
  withdraw,
  type Forum,
  type Row,
  type Summary,
  type Thread,
} from "../forums/data";
import { CharsLeft, ScoreControl, StatementChips, WithdrawDialog } from "../forums/parts";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Markdown } from "../ui/Markdown";
import { Avatar, EmptyState, SkeletonList, Spinner } from "../ui/parts";
import "../discussions/discussions.css";
import "../forums/forums.css";

function changed(): void {
  store.update((s) => void (s.documentsChangedAt = Date.now()));
}

function ForumList({ list, current }: { list: Forum[] | undefined; current?: string }) {
  return (
    <section class="disc-list" data-testid="forum-list">
      <header class="disc-list-header">
        <h2 class="section-title">{t("forums.title")}</h2>
        <span class="spacer" />
        <button type="button" class="icon-btn" data-testid="forum-new" aria-label={t("action.forum.create.label")} title={t("action.forum.create.description")} onClick={() => open("modal:NewForumDialog")}>
          <Icon name="plus" />
        </button>
      </header>
      {!list ? (
        <SkeletonList rows={4} />
      ) : list.length === 0 ? (
        <EmptyState icon="forum" title={t("forums.empty")} text={t("forums.subtitle")} testId="forum-list-empty">
          <button type="button" class="btn btn-primary" data-testid="forum-list-create" onClick={() => open("modal:NewForumDialog")}>
            {t("action.forum.create.label")}
          </button>
        </EmptyState>
      ) : (
        <ul class="list disc-rows">
          {list.map((f) => (
            <li>
              <button type="button" class="list-item" aria-current={f.key === current ? "true" : undefined} data-testid={`forum-row-${f.key}`} onClick={() => openForum(f.key)}>
                <Avatar name={f.title} />
                <div class="list-item-main">
                  <span class="list-item-title">{f.title}</span>
                  <span class="list-item-meta">
                    {t("forums.postCount", { count: f.posts })} · {f.lastActivity ? t("forums.lastActivity", { time: relativeTime(f.lastActivity) }) : t("forums.noActivity")}
                  </span>
                </div>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// Who wrote it and when.
function Byline({ row }: { row: Row }) {
  const author = hexOf(row.uid);
  const name = usePersonName(author);
  return (
    <span class="forum-byline">
      <button type="button" class="link-btn comment-name" data-testid={`author-${hexOf(row.hash)}`} onClick={() => author && openAsideUser(author)}>
        {name}
      </button>
      <span class="comment-time">{relativeTime(num(row.createdAt))}</span>
    </span>
  );
}

// The forum a cross-post came from, by its original's document.
function CrossBadge({ row, forums }: { row: Row; forums: Forum[] }) {
  const original = hexOf(row.crossOf);
  const [forum, setForum] = useState<string | undefined>();
  useEffect(() => {
    if (!original) return;
    let live = true;
    rpc("document.get", [Hash.fromHex(original)]).then(([e, d]) => live && e === undefined && setForum(hexOf((d as Row | null)?.forum)));
    return () => void (live = false);
  }, [original]);
  if (!original) return null;
  const from = forums.find((f) => f.key === forum);
  return from ? (
    <button type="button" class="badge badge-link" data-testid={`crosspost-from-${hexOf(row.hash)}`} title={t("action.forum.post.original.description")} onClick={() => openForum(from.key, false, original)}>
      <Icon name="share" size="sm" />
      {t("forums.crossPost.badge", { forum: from.title })}
    </button>
  ) : (
    <span class="badge" data-testid={`crosspost-from-${hexOf(row.hash)}`}>
      <Icon name="share" size="sm" />
      {t("forums.crossPost.original")}
    </span>
  );
}

interface ItemActions {
  me: string;
  forum: string;
  summaries: Map<string, Summary>;
  refresh: () => void;
}

function useScore({ me, forum, refresh }: ItemActions, type: "forumPost" | "forumComment", hash: string) {
  const [busy, setBusy] = useState(false);
  return {
    busy,
    score: async (score: 1 | -1) => {
      setBusy(true);
      await react(me, forum, type, hash, { kind: "score", score });
      setBusy(false);
      refresh();
    },
  };
}

function PostCard({ row, forums, actions, onOpen }: { row: Row; forums: Forum[]; actions: ItemActions; onOpen: () => void }) {
  const hash = hexOf(row.hash)!;
  const own = hexOf(row.uid) === actions.me;
  const withdrawn = row.withdrawn === true;
  const { busy, score } = useScore(actions, "forumPost", hash);
  const [confirm, setConfirm] = useState(false);
  return (
    <article class={`forum-post card${withdrawn ? " withdrawn" : ""}`} data-testid={`post-${hash}`} data-withdrawn={String(withdrawn)}>
      <ScoreControl id={hash} summary={actions.summaries.get(hash)} onScore={score} busy={busy || withdrawn} />
      <div class="forum-post-main">
        <div class="forum-post-meta">
          <Byline row={row} />
          {withdrawn && <span class="badge badge-danger">{t("forums.withdrawn")}</span>}
          <CrossBadge row={row} forums={forums} />
        </div>
        <button type="button" class="forum-post-title" data-testid={`post-open-${hash}`} onClick={onOpen}>
          {text(row.title)}
        </button>
        {text(row.body) && (
          <div class="forum-post-excerpt">
            <Markdown text={text(row.body)} testId={`post-body-${hash}`} />
          </div>
        )}
        <StatementChips id={hash} summary={actions.summaries.get(hash)} />
        <div class="comment-actions">
          <button type="button" class="btn btn-ghost btn-sm" data-testid={`post-comments-${hash}`} onClick={onOpen}>
            <Icon name="chat" size="sm" />
            {t("forums.commentCount", { count: num(row.commentCount) })}
          </button>
          <PostMenu row={row} own={own} onWithdraw={() => setConfirm(true)} />
        </div>
      </div>
      {confirm && <WithdrawDialog onClose={() => setConfirm(false)} onConfirm={async () => void ((await withdraw(actions.me, hash)) && actions.refresh())} />}
    </article>
  );
}

function PostMenu({ row, own, onWithdraw }: { row: Row; own: boolean; onWithdraw: () => void }) {
  const hash = hexOf(row.hash)!;
  const withdrawn = row.withdrawn === true;
  return (
    <>
      <button type="button" class="btn btn-ghost btn-sm" data-testid={`post-assess-${hash}`} title={t("action.forum.moderate.description")} onClick={() => openModal("modal:QuickSheet", `forumPost:${hash}:${hexOf(row.uid) ?? ""}`)}>
        <Icon name="flag" size="sm" />
        {t("action.forum.moderate.label")}
      </button>
      {!withdrawn && (
        <button type="button" class="btn btn-ghost btn-sm" data-testid={`post-crosspost-${hash}`} title={t("action.forum.post.crossPost.description")} onClick={() => openModal("modal:CrossPostDialog", hash)}>
          <Icon name="share" size="sm" />
          {t("forums.crossPost.action")}
        </button>
      )}
      {own && !withdrawn && (
        <button type="button" class="btn btn-ghost btn-sm" data-testid={`post-withdraw-${hash}`} title={t("action.forum.post.withdraw.description")} onClick={onWithdraw}>
          {t("forums.withdraw")}
        </button>
      )}
    </>
  );
}

// A forum's posts, newest first, a page at a time; the newest page again
// on every change, the older pages already shown kept.
function PostList({ me, forum, forums, syncing, showWithdrawn, changedAt }: { me: string; forum: Forum; forums: Forum[]; syncing: boolean; showWithdrawn: boolean; changedAt: number }) {
  const [posts, setPosts] = useState<Row[] | undefined>();
  const [more, setMore] = useState(false);
  const [loading, setLoading] = useState(false);
  const [summaries, setSummaries] = useState<Map<string, Summary>>(new Map());
  const [tick, setTick] = useState(0);
  const shown = useRef<Row[] | undefined>();
  shown.current = posts;

  useEffect(() => {
    shown.current = undefined;
    setPosts(undefined);
    setMore(false);
  }, [forum.key]);

  useEffect(() => {
    let live = true;
    postPage(me, forum.key).then((page) => {
      if (!live || !page) return;
      const prev = shown.current;
      // Newer posts first, then what older pages showed, each once.
      const merged = prev && prev.length > page.length ? appendPage(page, prev.filter((p) => num(p.createdAt) < (nextBefore(page) ?? 0))) : page;
      rememberPosts(merged);
      setPosts(merged);
      setMore(prev && prev.length > page.length ? more : page.length >= POSTS_PAGE);
      if (page.length && store.state.forumSyncing === forum.key) store.update((s) => void (s.forumSyncing = undefined));
    });
    return () => void (live = false);
  }, [me, forum.key, changedAt, tick]);

  useEffect(() => {
    if (!posts?.length) return;
    let live = true;
    statements(me, forum.key, posts.map((p) => hexOf(p.hash)!)).then((m) => live && setSummaries(m));
    return () => void (live = false);
  }, [posts, changedAt, tick]);

  const older = async () => {
    if (!posts) return;
    setLoading(true);
    const page = await postPage(me, forum.key, nextBefore(posts));
    setLoading(false);
    if (!page) return;
    const merged = appendPage(posts, page);
    rememberPosts(merged);
    setPosts(merged);
    setMore(page.length >= POSTS_PAGE);
  };

  const actions: ItemActions = { me, forum: forum.key, summaries, refresh: () => setTick((n) => n + 1) };
  if (!posts) return <SkeletonList rows={3} />;
  const visible = showWithdrawn ? posts : posts.filter((p) => p.withdrawn !== true);
  if (posts.length === 0 && syncing) return <Syncing />;
  return (
    <div class="forum-posts" data-testid="forum-posts" data-count={visible.length}>
      {visible.length === 0 ? (
        <EmptyState icon="forum" title={t("forums.posts.empty")} testId="forum-posts-empty">
          <button type="button" class="btn btn-primary" data-testid="forum-posts-first" onClick={() => open("modal:NewPostDialog")}>
            {t("forums.post.new")}
          </button>
        </EmptyState>
      ) : (
        visible.map((p) => <PostCard key={hexOf(p.hash)} row={p} forums={forums} actions={actions} onOpen={() => openForum(forum.key, false, hexOf(p.hash))} />)
      )}
      {more && (
        <div class="disc-more">
          <button type="button" class="btn btn-ghost btn-sm" data-testid="forum-posts-more" disabled={loading} onClick={older}>
            {loading && <Spinner />}
            {t("forums.posts.more")}
          </button>
        </div>
      )}
    </div>
  );
}

function Syncing() {
  return (
    <div class="empty" data-testid="forum-syncing">
      <div class="empty-icon">
        <Spinner label={t("forums.syncing.title")} />
      </div>
      <div class="empty-title">{t("forums.syncing.title")}</div>
      <p class="empty-text">{t("forums.syncing.text")}</p>
    </div>
  );
}

function CommentNode({ thread, depth, actions, onReply }: { thread: Thread; depth: number; actions: ItemActions; onReply: (r: Row) => void }) {
  const row = thread.row;
  const hash = hexOf(row.hash)!;
  const withdrawn = row.withdrawn === true;
  const own = hexOf(row.uid) === actions.me;
  const [collapsed, setCollapsed] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const { busy, score } = useScore(actions, "forumComment", hash);
  const author = hexOf(row.uid);
  return (
    <div class={`forum-comment${withdrawn ? " withdrawn" : ""}`} data-testid={`fcomment-${hash}`} data-depth={depth} data-withdrawn={String(withdrawn)}>
      <div class="comment">
        <button type="button" class="comment-avatar" data-testid={`fcomment-author-${hash}`} onClick={() => author && openAsideUser(author)}>
          <CommentAvatar uid={author} />
        </button>
        <div class="comment-main">
          <div class="comment-head">
            <Byline row={row} />
            {withdrawn && <span class="badge badge-danger">{t("forums.withdrawn")}</span>}
          </div>
          {withdrawn ? <p class="text-muted withdrawn-note">{t("forums.withdrawn")}</p> : <Markdown text={text(row.body)} testId={`fcomment-text-${hash}`} />}
          <StatementChips id={hash} summary={actions.summaries.get(hash)} />
          <div class="comment-actions">
            <ScoreControl id={hash} summary={actions.summaries.get(hash)} onScore={score} busy={busy || withdrawn} />
            {!withdrawn && (
              <button type="button" class="btn btn-ghost btn-sm" data-testid={`fcomment-reply-${hash}`} onClick={() => onReply(row)}>
                {t("forums.comment.reply")}
              </button>
            )}
            <button type="button" class="btn btn-ghost btn-sm" data-testid={`fcomment-assess-${hash}`} onClick={() => openModal("modal:QuickSheet", `forumComment:${hash}:${author ?? ""}`)}>
              {t("action.forum.moderate.label")}
            </button>
            {own && !withdrawn && (
              <button type="button" class="btn btn-ghost btn-sm" data-testid={`fcomment-withdraw-${hash}`} onClick={() => setConfirm(true)}>
                {t("forums.withdraw")}
              </button>
            )}
            {thread.replies.length > 0 && (
              <button type="button" class="btn btn-ghost btn-sm" data-testid={`fcomment-collapse-${hash}`} aria-expanded={!collapsed} title={t("action.forum.comment.collapse.description")} onClick={() => setCollapsed(!collapsed)}>
                <Icon name={collapsed ? "chevronRight" : "chevronDown"} size="sm" />
                {t("forums.replyCount", { count: thread.replies.length })}
              </button>
            )}
          </div>
        </div>
      </div>
      {!collapsed && thread.replies.length > 0 && (
        <div class="comment-thread" data-testid={`fcomment-replies-${hash}`}>
          {thread.replies.map((r) => (
            <CommentNode key={hexOf(r.row.hash)} thread={r} depth={depth + 1} actions={actions} onReply={onReply} />
          ))}
        </div>
      )}
      {confirm && <WithdrawDialog onClose={() => setConfirm(false)} onConfirm={async () => void ((await withdraw(actions.me, hash)) && actions.refresh())} />}
    </div>
  );
}

function CommentAvatar({ uid }: { uid?: string }) {
  const name = usePersonName(uid);
  return <Avatar name={name} />;
}

function openAsideUser(uid: string): void {
  store.update((s) => {
    s.aside = "aside:UserCard";
    s.subject = uid;
  });
}

function CommentComposer({ me, forum, post, replyTo, onDone }: { me: string; forum: string; post: string; replyTo?: Row; onDone: () => void }) {
  const [body, setBody] = useState("");
  const [sending, setSending] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const replyName = usePersonName(hexOf(replyTo?.uid));
  // The caret is in place as the reply shows, not after the next paint.
  useLayoutEffect(() => void (replyTo && area.current?.focus()), [replyTo]);
  const ok = commentOk(body);
  const send = async (e?: Event) => {
    e?.preventDefault();
    if (!ok || sending) return;
    setSending(true);
    const args: Record<string, unknown> = { uid: uidBytes(me), key: Hash.fromHex(forum), post: Hash.fromHex(post), body };
    if (replyTo) args.replyTo = replyTo.hash;
    const done = await call("forum.comment", args, "rpcError.createForumComment");
    setSending(false);
    if (done === undefined) return;
    setBody("");
    onDone();
    changed();
  };
  return (
    <form class="composer" data-testid="forum-comment-composer" onSubmit={send}>
      {replyTo && (
        <div class="composer-context" data-testid="forum-composer-context">
          <Icon name="chevronRight" size="sm" />
          <span>{t("comment.composer.replyingTo", { name: replyName })}</span>
          <span class="spacer" />
          <button type="button" class="icon-btn" aria-label={t("common.cancel")} title={t("common.cancel")} data-testid="forum-composer-context-cancel" onClick={onDone}>
            <Icon name="close" size="sm" />
          </button>
        </div>
      )}
      <div class="composer-row">
        <textarea
          ref={area}
          class="textarea composer-input"
          rows={2}
          data-testid="forum-comment-input"
          aria-label={replyTo ? t("forums.comment.replyPlaceholder") : t("forums.comment.placeholder")}
          aria-describedby="forum-comment-left"
          placeholder={replyTo ? t("forums.comment.replyPlaceholder") : t("forums.comment.placeholder")}
          value={body}
          onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) send(e);
            if (e.key === "Escape" && replyTo) onDone();
          }}
        />
        <button type="submit" class="btn btn-primary" data-testid="forum-comment-send" disabled={!ok || sending}>
          {sending && <Spinner />}
          {t("forums.comment.send")}
        </button>
      </div>
      <div class="composer-foot">
        <span class="field-hint">{t("forums.markdown.hint")}</span>
        <span class="spacer" />
        <CharsLeft id="forum-comment-left" value={body} limit={LIMITS.comment} />
      </div>
    </form>
  );
}

// Forums (other than the post's own) holding a cross-post of it.
function useCrossPosts(me: string, hash: string, own: string, forums: Forum[], changedAt: number): { forum: Forum; post: string }[] {
  const [found, setFound] = useState<{ forum: Forum; post: string }[]>([]);
  useEffect(() => {
    let live = true;
    Promise.all(
      forums
        .filter((f) => f.key !== own)
        .map(async (f) => {
          const page = await postPage(me, f.key, undefined, 200);
          return (page ?? []).filter((p) => hexOf(p.crossOf) === hash).map((p) => ({ forum: f, post: hexOf(p.hash)! }));
        }),
    ).then((lists) => live && setFound(lists.flat()));
    return () => void (live = false);
  }, [me, hash, own, forums.length, changedAt]);
  return found;
}

function PostView({ me, forum, forums, hash, showWithdrawn, changedAt }: { me: string; forum: Forum; forums: Forum[]; hash: string; showWithdrawn: boolean; changedAt: number }) {
  const [post, setPost] = useState<Row | null | undefined>();
  const [list, setList] = useState<Row[] | undefined>();
  const [summaries, setSummaries] = useState<Map<string, Summary>>(new Map());
  const [replyTo, setReplyTo] = useState<Row | undefined>();
  const [tick, setTick] = useState(0);
  const [confirm, setConfirm] = useState(false);
  const crossPosts = useCrossPosts(me, hash, forum.key, forums, changedAt);

  useEffect(() => {
    let live = true;
    // The post as the listing gives it (with its withdrawal and count).
    (async () => {
      let before: number | undefined;
      for (;;) {
        const page = await postPage(me, forum.key, before, 200);
        if (!live || !page) return;
        const found = page.find((p) => hexOf(p.hash) === hash);
        if (found) rememberPosts([found]);
        if (found || page.length < 200) return setPost(found ?? null);
        before = nextBefore(page);
      }
    })();
    loadComments(me, hash).then((c) => live && c && setList(c));
    return () => void (live = false);
  }, [me, forum.key, hash, changedAt, tick]);

  useEffect(() => {
    if (!list) return;
    let live = true;
    statements(me, forum.key, [hash, ...list.map((c) => hexOf(c.hash)!)]).then((m) => live && setSummaries(m));
    return () => void (live = false);
  }, [list, changedAt, tick]);

  const actions: ItemActions = { me, forum: forum.key, summaries, refresh: () => setTick((n) => n + 1) };
  const { busy, score } = useScore(actions, "forumPost", hash);
  const back = (
    <button type="button" class="btn btn-ghost btn-sm" data-testid="post-back" onClick={() => openForum(forum.key)}>
      <Icon name="chevronRight" size="sm" />
      {t("common.back")}
    </button>
  );
  if (post === null) return <EmptyState icon="alert" title={t("rpcError.loadForumPost")} testId="post-not-found">{back}</EmptyState>;
  if (!post) return <SkeletonList rows={3} />;
  const withdrawn = post.withdrawn === true;
  const threads = visibleThreads(threadOf(list ?? []), showWithdrawn);
  return (
    <div class="forum-post-view" data-testid="post-view" data-hash={hash} data-withdrawn={String(withdrawn)}>
      <div class="forum-post-scroll">
        <div class="post-back-row">{back}</div>
        <article class={`forum-post forum-post-full${withdrawn ? " withdrawn" : ""}`}>
          <ScoreControl id={hash} summary={summaries.get(hash)} onScore={score} busy={busy || withdrawn} />
          <div class="forum-post-main">
            <div class="forum-post-meta">
              <Byline row={post} />
              {withdrawn && <span class="badge badge-danger">{t("forums.withdrawn")}</span>}
              <CrossBadge row={post} forums={forums} />
            </div>
            <h2 class="forum-post-heading" data-testid="post-title">{text(post.title)}</h2>
            <Markdown text={text(post.body)} testId={`post-body-${hash}`} />
            <StatementChips id={hash} summary={summaries.get(hash)} />
            {crossPosts.length > 0 && (
              <div class="statement-chips" data-testid="post-crossposts">
                {crossPosts.map((c) => (
                  <button type="button" class="badge badge-link" data-testid={`crosspost-to-${c.post}`} onClick={() => openForum(c.forum.key, false, c.post)}>
                    <Icon name="share" size="sm" />
                    {t("forums.crossPost.done", { forum: c.forum.title })}
                  </button>
                ))}
              </div>
            )}
            <div class="comment-actions">
              <PostMenu row={post} own={hexOf(post.uid) === me} onWithdraw={() => setConfirm(true)} />
            </div>
          </div>
        </article>
        <h3 class="section-title forum-comments-title">{t("forums.commentCount", { count: list?.length ?? 0 })}</h3>
        <div class="forum-comments" data-testid="post-comments">
          {!list ? (
            <SkeletonList rows={2} />
          ) : threads.length === 0 ? (
            <p class="text-muted" data-testid="post-comments-empty">{t("forums.commentCount", { count: 0 })}</p>
          ) : (
            threads.map((th) => <CommentNode key={hexOf(th.row.hash)} thread={th} depth={0} actions={actions} onReply={setReplyTo} />)
          )}
        </div>
      </div>
      {!withdrawn && <CommentComposer me={me} forum={forum.key} post={hash} replyTo={replyTo} onDone={() => (setReplyTo(undefined), setTick((n) => n + 1))} />}
      {confirm && <WithdrawDialog onClose={() => setConfirm(false)} onConfirm={async () => void ((await withdraw(me, hash)) && setTick((n) => n + 1))} />}
    </div>
  );
}

function ForumView({ me, forum, forums, s }: { me: string; forum: Forum; forums: Forum[]; s: ReturnType<typeof useAppState> }) {
  const [showWithdrawn, setShowWithdrawn] = useState(false);
  const [unfollow, setUnfollow] = useState(false);
  const [busy, setBusy] = useState(false);
  const leave = async () => {
    setBusy(true);
    const done = await call("forum.unfollow", { uid: uidBytes(me), key: Hash.fromHex(forum.key) }, "rpcError.unfollowForum");
    setBusy(false);
    setUnfollow(false);
    if (done === undefined) return;
    store.update((st) => {
      st.openForum = undefined;
      st.openForumPost = undefined;
      st.documentsChangedAt = Date.now();
    });
  };
  return (
    <section class="disc-thread" data-testid="forum-view" data-key={forum.key}>
      <header class="disc-thread-header forum-header">
        <div class="list-item-main">
          <h2 class="disc-title" data-testid="forum-title">{forum.title}</h2>
          {forum.description ? (
            <div class="forum-description">
              <Markdown text={forum.description} testId="forum-description" />
            </div>
          ) : (
            <span class="list-item-meta">{t("forums.postCount", { count: forum.posts })}</span>
          )}
        </div>
        <label class="check forum-withdrawn-switch" title={t("action.forum.withdrawn.toggle.description")}>
          <input type="checkbox" role="switch" data-testid="forum-show-withdrawn" checked={showWithdrawn} onChange={(e) => setShowWithdrawn((e.target as HTMLInputElement).checked)} />
          <span>{t("forums.withdrawn.show")}</span>
        </label>
        <button type="button" class="btn btn-primary btn-sm" data-testid="forum-post-new" title={t("action.forum.post.create.description")} onClick={() => open("modal:NewPostDialog")}>
          <Icon name="plus" size="sm" />
          {t("forums.post.new")}
        </button>
        <button type="button" class="btn btn-ghost btn-sm" data-testid="forum-unfollow" title={t("action.forum.unfollow.description")} onClick={() => setUnfollow(true)}>
          {t("forums.unfollow.button")}
        </button>
      </header>
      {s.openForumPost ? (
        <PostView me={me} forum={forum} forums={forums} hash={s.openForumPost} showWithdrawn={showWithdrawn} changedAt={s.documentsChangedAt} />
      ) : (
        <div class="disc-comments">
          <PostList me={me} forum={forum} forums={forums} syncing={s.forumSyncing === forum.key} showWithdrawn={showWithdrawn} changedAt={s.documentsChangedAt} />
        </div>
      )}
      {unfollow && (
        <Dialog
          title={t("forums.unfollow.title")}
          onClose={() => setUnfollow(false)}
          testId="forum-unfollow-dialog"
          busy={busy}
          footer={
            <>
              <button type="button" class="btn" disabled={busy} onClick={() => setUnfollow(false)}>
                {t("common.cancel")}
              </button>
              <button type="button" class="btn btn-danger" data-testid="forum-unfollow-confirm" disabled={busy} onClick={leave}>
                {busy && <Spinner />}
                {t("forums.unfollow.confirm")}
              </button>
            </>
          }
        >
          <p>{t("forums.unfollow.message", { forum: forum.title })}</p>
        </Dialog>
      )}
    </section>
  );
}

export function ForumsPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [list, setList] = useState<Forum[] | undefined>();
  useEffect(() => {
    if (!me) return;
    let live = true;
    loadForums(me.uid).then((l) => live && setList(l ?? []));
    return () => void (live = false);
  }, [me?.uid, s.documentsChangedAt]);
  if (!me) return <EmptyState icon="user" title={t("splash.waitingIdentity.title")} text={t("splash.waitingIdentity.hint")} />;
  const forum = list?.find((f) => f.key === s.openForum);
  return (
    <div class="disc-page" data-testid="forums-page">
      <ForumList list={list} current={s.openForum} />
      {forum ? (
        <ForumView me={me.uid} forum={forum} forums={list ?? []} s={s} />
      ) : s.openForum && s.forumSyncing === s.openForum ? (
        <div class="disc-none">
          <Syncing />
        </div>
      ) : s.openForum && list ? (
        <div class="disc-none">
          <EmptyState icon="forum" title={t("forums.open.notFollowed")} testId="forum-not-followed" />
        </div>
      ) : (
        <div class="disc-none">
          <EmptyState icon="forum" title={t("forums.nothingSelected")} testId="forum-none" />
        </div>
      )}
    </div>
  );
}
