// The rules of the workspace in view (the dialog's subject): its own
// `write` map, changed only within what the workspace schema grants (each
// switch takes one grant away or gives it back). The rules' own rule says
// who may save them; a refusal shows the store's text.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { activeIdentity } from "../app/identity";
import { closeModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { hx, type Row } from "../discussions/data";
import { editDocument } from "../forms/documents";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { rulesWith, switchable, switchesOf, type RuleSwitches } from "../workspaces/data";

const SWITCHES: { key: keyof RuleSwitches; text: string }[] = [
  { key: "adminsEditDetails", text: "workspace.rules.adminsEditDetails" },
  { key: "membersManageDiscussions", text: "workspace.rules.membersManageDiscussions" },
];

export function WorkspaceRules() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.modalSubject;
  const [current, setCurrent] = useState<Row | undefined>();
  const [schema, setSchema] = useState<Row | undefined>();
  const [on, setOn] = useState<RuleSwitches | undefined>();
  const [busy, setBusy] = useState(false);
  const [refused, setRefused] = useState<string | undefined>();
  useEffect(() => {
    if (!hash) return;
    Promise.all([rpc("workspace.get", [hx(hash)]), rpc("schema.writeRules", ["workspace"])]).then(([[e, d], [re, r]]) => {
      if (e !== undefined || re !== undefined) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: errorText(e ?? re) });
      const full = r as Row;
      const own = ((d as Row).write as Row | undefined) ?? full;
      setSchema(full);
      setCurrent(own);
      setOn(switchesOf(own));
    });
  }, [hash]);
  const allowed = switchable(schema);

  const save = async () => {
    if (!me || !hash || !current || !schema || !on) return;
    setBusy(true);
    setRefused(undefined);
    const r = await editDocument(me.uid, hash, { write: rulesWith(current, schema, on) });
    setBusy(false);
    if (!r.ok) {
      const why = errorText(r.error);
      setRefused(why);
      return showToast({ kind: "error", text: msg("rpcError.updateWorkspaceRules"), details: why });
    }
    closeModal();
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  return (
    <Dialog
      title={t("workspace.rules.title")}
      onClose={closeModal}
      testId="workspace-rules"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" disabled={busy} onClick={closeModal}>{t("common.cancel")}</button>
          <button type="button" class="btn btn-primary" data-testid="rules-save" disabled={busy || !on} onClick={save}>
            {busy && <Spinner />}
            {busy ? t("workspace.rules.saving") : t("workspace.rules.save")}
          </button>
        </>
      }
    >
      <p class="text-muted text-sm" style={{ marginTop: 0 }}>{t("workspace.rules.hint")}</p>
      {!on ? (
        <SkeletonList rows={2} />
      ) : (
        <div class="stack" style={{ gap: "12px" }}>
          {SWITCHES.map((w) => (
            <label class="check">
              <input type="checkbox" data-testid={`rule-${w.key}`} checked={on[w.key]} disabled={busy || !allowed[w.key]} onChange={(e) => setOn({ ...on, [w.key]: (e.target as HTMLInputElement).checked })} />
              {t(w.text)}
            </label>
          ))}
          {refused && (
            <div class="banner banner-danger" role="alert" data-testid="rules-refused">
              <Icon name="alert" />
              <span class="banner-text">{refused}</span>
            </div>
          )}
        </div>
      )}
    </Dialog>
  );
}
