// Cross-posting one post to another followed forum: the same title and
// body, linked to the original (the original then lists where it went).
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { Hash, hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal } from "../app/navigation";
import { call, forums as loadForums, postSeen, type Forum, type Row } from "../forums/data";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Avatar, EmptyState, SkeletonList, Spinner } from "../ui/parts";
import { msg, showToast } from "../ui/toast";
import "../forums/forums.css";

export function CrossPostDialog() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.modalSubject;
  const post = postSeen(hash);
  const [list, setList] = useState<Forum[] | undefined>();
  const [target, setTarget] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!me) return;
    loadForums(me.uid).then((l) => setList(l ?? []));
  }, [me?.uid]);

  // Any followed forum but the post's own.
  const own = hexOf(post?.forum);
  const choices = (list ?? []).filter((f) => f.key !== own);

  const send = async (e?: Event) => {
    e?.preventDefault();
    const forum = choices.find((f) => f.key === target);
    if (!me || !hash || !post || !forum || busy) return;
    setBusy(true);
    const args: Record<string, unknown> = { uid: uidBytes(me.uid), key: Hash.fromHex(forum.key), title: post.title, body: post.body ?? "", crossOf: Hash.fromHex(hash) };
    const made = (await call("forum.post", args, "rpcError.crossPost")) as Row | undefined;
    setBusy(false);
    if (made === undefined) return;
    showToast({ kind: "success", text: msg("forums.crossPost.done", { forum: forum.title }) });
    store.update((st) => void (st.documentsChangedAt = Date.now()));
    closeModal();
  };

  return (
    <Dialog
      title={t("forums.crossPost.title")}
      onClose={closeModal}
      testId="crosspost-dialog"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" data-testid="crosspost-cancel" disabled={busy} onClick={closeModal}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="crosspost-form" class="btn btn-primary" data-testid="crosspost-send" disabled={!target || !post || busy}>
            {busy && <Spinner />}
            {t("forums.crossPost.action")}
          </button>
        </>
      }
    >
      <form id="crosspost-form" class="stack" data-testid="crosspost-form" onSubmit={send}>
        {post && (
          <div class="crosspost-source">
            <div class="list-item-title" data-testid="crosspost-title">{typeof post.title === "string" ? post.title : ""}</div>
            <p class="field-hint">{t("forums.crossPost.hint")}</p>
          </div>
        )}
        {!list ? (
          <SkeletonList rows={2} />
        ) : choices.length === 0 ? (
          <EmptyState icon="forum" title={t("forums.crossPost.noForums")} testId="crosspost-none" />
        ) : (
          <fieldset class="fieldset crosspost-choices" data-testid="crosspost-choices">
            <legend>{t("action.forum.post.crossPostTo.label")}</legend>
            {choices.map((f) => (
              <label class="check crosspost-choice" data-testid={`crosspost-choice-${f.key}`}>
                <input type="radio" name="crosspost-target" value={f.key} checked={target === f.key} onChange={() => setTarget(f.key)} />
                <Avatar name={f.title} />
                <span class="list-item-main">
                  <span class="list-item-title">{f.title}</span>
                  <span class="list-item-meta">{t("forums.postCount", { count: f.posts })}</span>
                </span>
              </label>
            ))}
          </fieldset>
        )}
      </form>
    </Dialog>
  );
}
