// A new forum: its title and description, the key they make shown before
// anything is written (the same texts anywhere make the same forum), then
// the follow that keeps it here and the public card that lets others find it.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal, openForum } from "../app/navigation";
import { rpc } from "../app/rpc";
import { chars, trimSpace } from "../app/text";
import { call, LIMITS, shortKey, type Row } from "../forums/data";
import { CharsLeft } from "../forums/parts";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Field, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import "../forums/forums.css";

export function NewForumDialog() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  // The last answer about the key, with the texts it was asked for.
  const [answer, setAnswer] = useState<{ title: string; description: string; key?: { key: string; license: unknown }; error?: string }>();
  const [busy, setBusy] = useState(false);
  const titleChars = chars(trimSpace(title));
  const valid = titleChars > 0 && titleChars <= LIMITS.forumTitle && chars(trimSpace(description)) <= LIMITS.forumDescription;

  // The key of what is typed, asked for as the texts settle. An answer
  // counts only while the texts are those it was asked for: the key shown,
  // and the one created, never belong to texts typed over since.
  const current = answer?.title === title && answer.description === description ? answer : undefined;
  const key = current?.key;
  const keyError = current?.error ?? "";
  useEffect(() => {
    if (!valid) return;
    let live = true;
    const timer = setTimeout(async () => {
      const [e, d] = await rpc("forum.key", [{ title, description }]);
      if (!live) return;
      if (e !== undefined) return setAnswer({ title, description, error: errorText(e) });
      const r = d as Row;
      const k = hexOf(r?.key);
      if (k) setAnswer({ title, description, key: { key: k, license: r.license } });
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [title, description, valid]);

  const create = async (e?: Event) => {
    e?.preventDefault();
    if (!me || !valid || !key || busy) return;
    setBusy(true);
    const followed = (await call("forum.follow", { uid: uidBytes(me.uid), title, description, license: key.license }, "rpcError.createForum")) as Row | undefined;
    const made = hexOf(followed?.key);
    if (!made) return setBusy(false);
    const announced = await call("forum.announce", { uid: uidBytes(me.uid), title, description }, "rpcError.createForum");
    setBusy(false);
    if (announced !== undefined) showToast({ kind: "success", text: msg("forums.toast.created") });
    openForum(made);
  };

  return (
    <Dialog
      title={t("forums.create.title")}
      onClose={closeModal}
      testId="new-forum-dialog"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" data-testid="new-forum-cancel" disabled={busy} onClick={closeModal}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="new-forum-form" class="btn btn-primary" data-testid="new-forum-create" disabled={!me || !valid || !key || busy}>
            {busy && <Spinner />}
            {t("common.create")}
          </button>
        </>
      }
    >
      <form id="new-forum-form" class="stack" data-testid="new-forum-form" onSubmit={create} noValidate>
        <Field id="new-forum-title" label={t("forums.create.name")} required>
          <input id="new-forum-title" class="input" data-testid="new-forum-title" data-autofocus value={title} aria-describedby="new-forum-title-left" onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
          <CharsLeft id="new-forum-title-left" value={title} limit={LIMITS.forumTitle} trimmed />
        </Field>
        <Field id="new-forum-description" label={t("forums.create.description")} hint={t("forums.markdown.hint")}>
          <textarea id="new-forum-description" class="textarea" data-testid="new-forum-description" value={description} aria-describedby="new-forum-description-left" onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)} />
          <CharsLeft id="new-forum-description-left" value={description} limit={LIMITS.forumDescription} trimmed />
        </Field>
        <div class="forum-key-box" data-testid="new-forum-key-box">
          <div class="field-label">{t("forums.create.key")}</div>
          {key ? (
            <code class="forum-key" data-testid="new-forum-key" data-key={key.key} title={key.key}>
              {shortKey(key.key)}
            </code>
          ) : keyError ? (
            <span class="field-error" data-testid="new-forum-key-error">{keyError}</span>
          ) : (
            <span class="text-muted">—</span>
          )}
          <p class="field-hint">{t("forums.create.hint")}</p>
          <p class="field-hint">
            {t("forums.create.license")}: {t("forums.license.v1")}
          </p>
        </div>
      </form>
    </Dialog>
  );
}
