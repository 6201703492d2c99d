// Adding contacts to the discussion in view as members at once, without an
// invitation.
import { useEffect, useState } from "preact/hooks";
import { activeIdentity } from "../app/identity";
import { open } from "../app/navigation";
import { rpc } from "../app/rpc";
import { ContactPicker } from "../discussions/ContactPicker";
import { hx, membersOf, type Row } from "../discussions/data";
import { setMembers } from "../discussions/members";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";

// The document whose members the dialogs manage (a discussion, a
// workspace, …), as stored, with its hash; its "_type" names the kind.
export function useSubjectDiscussion(): Row | undefined {
  const s = useAppState();
  const [disc, setDisc] = useState<Row | undefined>();
  useEffect(() => {
    const subject = s.modalSubject;
    if (!subject) return;
    rpc("document.get", [hx(subject)]).then(([e, d]) => (e === undefined && d && typeof d === "object" ? setDisc({ ...(d as Row), hash: hx(subject) }) : showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `document.get: ${e === undefined ? subject : errorText(e)}` })));
  }, [s.modalSubject, s.documentsChangedAt]);
  return disc;
}

export function DirectAddModal() {
  const s = useAppState();
  const me = activeIdentity(s);
  const disc = useSubjectDiscussion();
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const members = membersOf(disc);
  const back = () => open("modal:MembersPanel");
  const add = async () => {
    if (!me || !s.modalSubject || !chosen.size) return;
    setBusy(true);
    const r = await setMembers(me.uid, s.modalSubject, [...members, ...[...chosen].map((uid) => ({ uid, role: "member" }))]);
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("members.directAdd.failed"), details: errorText(r.error) });
    back();
  };
  const toggle = (uid: string) => setChosen((c) => (c.has(uid) ? new Set([...c].filter((x) => x !== uid)) : new Set([...c, uid])));
  return (
    <Dialog
      title={t("members.directAdd.title")}
      onClose={back}
      testId="direct-add"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" onClick={back} disabled={busy}>{t("common.cancel")}</button>
          <button type="button" class="btn btn-primary" data-testid="direct-add-confirm" disabled={busy || !chosen.size} onClick={add}>
            {busy && <Spinner />}
            {t("members.directAdd.add")}
          </button>
        </>
      }
    >
      {!disc ? <SkeletonList rows={3} /> : <ContactPicker exclude={new Set(members.map((m) => m.uid))} chosen={chosen} onToggle={toggle} emptyKey="members.directAdd.noCandidates" />}
    </Dialog>
  );
}
