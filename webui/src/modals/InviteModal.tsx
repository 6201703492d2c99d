// Inviting contacts into the discussion in view: one invite document per
// contact, with the invite type's write rules; the invitee accepts on its own
// device and the inviter's sweep makes it a member.
import { useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { open } from "../app/navigation";
import { ContactPicker } from "../discussions/ContactPicker";
import { hx, membersOf, text } from "../discussions/data";
import { addDocument } from "../forms/documents";
import { useSchemaForm } from "../forms/SchemaForm";
import { newDocumentBase } from "../forms/schema";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { useSubjectDiscussion } from "./DirectAddModal";

export function InviteModal() {
  const s = useAppState();
  const me = activeIdentity(s);
  const disc = useSubjectDiscussion();
  const form = useSchemaForm("invite");
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const back = () => open("modal:MembersPanel");
  const kind = text(disc?._type) || "discussion";
  const send = async () => {
    if (!me || !disc || !form.spec || !chosen.size) return;
    setBusy(true);
    let sent = 0;
    for (const uid of chosen) {
      const r = await addDocument(me.uid, "invite", {
        ...newDocumentBase(form.spec),
        context: hx(hexOf(disc.hash)!),
        contextType: kind,
        contextName: text(disc.name),
        invitee: uidBytes(uid),
        status: "pending",
        // Shared with the invitee, or it never reaches their device.
        share: { users: { [uid]: true } },
      });
      if (r.ok) sent++;
      else showToast({ kind: "error", text: msg("discussion.composer.inviteFailed"), details: errorText(r.error) });
    }
    setBusy(false);
    if (sent) showToast({ kind: "success", text: msg("invite.modal.sent", { count: sent }) });
    back();
  };
  const toggle = (uid: string) => setChosen((c) => (c.has(uid) ? new Set([...c].filter((x) => x !== uid)) : new Set([...c, uid])));
  return (
    <Dialog
      title={t("invite.modal.title", { type: kind })}
      onClose={back}
      testId="invite-modal"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" onClick={back} disabled={busy}>{t("common.cancel")}</button>
          <button type="button" class="btn btn-primary" data-testid="invite-send" disabled={busy || !chosen.size || !form.spec} onClick={send}>
            {busy && <Spinner />}
            {busy ? t("invite.modal.sending") : t("members.sendInvite")}
          </button>
        </>
      }
    >
      <p class="text-muted text-sm" style={{ marginTop: 0 }}>{t("invite.modal.subtitle")}</p>
      {!disc ? <SkeletonList rows={3} /> : <ContactPicker exclude={new Set(membersOf(disc).map((m) => m.uid))} chosen={chosen} onToggle={toggle} emptyKey="invite.modal.noContacts" />}
    </Dialog>
  );
}
