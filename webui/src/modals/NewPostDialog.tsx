// A new post in the open forum: a title of 1 to 300 characters and a body
// of at most 40,000, counted as the backend counts them, with what is left
// shown as one types; an over-long text is refused here, before sending.
import { useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { Hash, hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal, openForum } from "../app/navigation";
import { call, checkPost, LIMITS, type Row } from "../forums/data";
import { CharsLeft } from "../forums/parts";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Field, Spinner } from "../ui/parts";
import "../forums/forums.css";

export function NewPostDialog() {
  const s = useAppState();
  const me = activeIdentity(s);
  const forum = s.openForum;
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [tried, setTried] = useState(false);
  const [busy, setBusy] = useState(false);
  const check = checkPost(title, body);
  const ok = !check.title && !check.body;

  const publish = async (e?: Event) => {
    e?.preventDefault();
    setTried(true);
    if (!me || !forum || !ok || busy) return;
    setBusy(true);
    const made = (await call("forum.post", { uid: uidBytes(me.uid), key: Hash.fromHex(forum), title, body }, "rpcError.createForumPost")) as Row | undefined;
    setBusy(false);
    if (made === undefined) return;
    store.update((st) => void (st.documentsChangedAt = Date.now()));
    openForum(forum, false, hexOf(made?.hash));
  };

  const titleError = tried && check.title === "empty" ? t("forums.post.titleRequired") : undefined;
  return (
    <Dialog
      title={t("forums.post.new")}
      onClose={closeModal}
      testId="new-post-dialog"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" data-testid="new-post-cancel" disabled={busy} onClick={closeModal}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="new-post-form" class="btn btn-primary" data-testid="new-post-publish" disabled={!me || !forum || busy || !!check.body || check.title === "long"}>
            {busy && <Spinner />}
            {t("forums.post.publish")}
          </button>
        </>
      }
    >
      <form id="new-post-form" class="stack" data-testid="new-post-form" onSubmit={publish} noValidate>
        <Field id="new-post-title" label={t("forums.create.name")} required error={titleError}>
          <input id="new-post-title" class="input" data-testid="new-post-title" data-autofocus placeholder={t("forums.post.titlePlaceholder")} value={title} aria-describedby="new-post-title-left" aria-invalid={!!check.title && tried} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
          <CharsLeft id="new-post-title-left" value={title} limit={LIMITS.postTitle} trimmed />
        </Field>
        <Field id="new-post-body" label={t("forums.post.body")} hint={t("forums.markdown.hint")}>
          <textarea id="new-post-body" class="textarea new-post-body" data-testid="new-post-body" placeholder={t("forums.post.bodyPlaceholder")} value={body} aria-describedby="new-post-body-left" aria-invalid={!!check.body} onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} />
          <CharsLeft id="new-post-body-left" value={body} limit={LIMITS.postBody} />
        </Field>
        <p class="field-hint">{t("forums.post.licenseHint")}</p>
      </form>
    </Dialog>
  );
}
