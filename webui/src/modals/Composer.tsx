// The general composer: a longer comment to the discussion in view (the
// dialog's subject), with its files, in a dialog.
import { activeIdentity } from "../app/identity";
import { closeModal } from "../app/navigation";
import { CommentComposer } from "../discussions/CommentComposer";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";

export function Composer() {
  const s = useAppState();
  const me = activeIdentity(s);
  const target = s.modalSubject ?? s.openDiscussion;
  return (
    <Dialog title={t("comment.composer.title")} onClose={closeModal} testId="composer">
      <p class="text-muted text-sm" style={{ marginTop: 0 }}>{t("comment.composer.sharedWithMembers")}</p>
      {me && target ? <CommentComposer uid={me.uid} discussion={target} onDone={closeModal} /> : <p class="text-muted">{t("discussion.page.nothingSelected")}</p>}
    </Dialog>
  );
}
