// The public face of the workspace in view (the dialog's subject): what
// anyone may see of the organisation while the workspace stays private. Its
// name, description and logo start from the workspace's own; the members
// shown publicly are chosen one by one, each with a public title. The
// backend creates the public document or updates it and says which.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { usePersonName } from "../discussions/CommentItem";
import { hx, text, type Row } from "../discussions/data";
import { PictureField } from "../forms/PictureField";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Field, SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { wsMembers, type WsMember } from "../workspaces/data";

interface Chosen {
  on: boolean;
  title: string;
}

function MemberChoice({ m, value, onChange, disabled }: { m: WsMember; value: Chosen; onChange: (v: Chosen) => void; disabled: boolean }) {
  const name = usePersonName(m.uid);
  return (
    <li class="ws-public-member" data-testid={`public-member-${m.uid}`}>
      <label class="check">
        <input type="checkbox" data-testid={`public-member-on-${m.uid}`} checked={value.on} disabled={disabled} onChange={(e) => onChange({ ...value, on: (e.target as HTMLInputElement).checked })} />
        <span class="list-item-title">{name}</span>
      </label>
      <input class="input" data-testid={`public-member-title-${m.uid}`} aria-label={t("schema.workspacePublic.field.publicMembersTitle.label")} placeholder={t("workspacePublic.composer.titlePlaceholder")} value={value.title} disabled={disabled || !value.on} onInput={(e) => onChange({ ...value, title: (e.target as HTMLInputElement).value })} />
    </li>
  );
}

export function WorkspacePublicComposer() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.modalSubject;
  const [ws, setWs] = useState<Row | undefined>();
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [logo, setLogo] = useState<unknown>();
  const [chosen, setChosen] = useState<Record<string, Chosen>>({});
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<string | undefined>();
  useEffect(() => {
    if (!hash) return;
    rpc("workspace.get", [hx(hash)]).then(([e, d]) => {
      if (e !== undefined) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `workspace.get: ${errorText(e)}` });
      const w = d as Row;
      setWs(w);
      setName(text(w.name));
      setDescription(text(w.description));
      setLogo(w.avatar);
    });
  }, [hash]);
  const members = wsMembers(ws);

  const publish = async (e?: Event) => {
    e?.preventDefault();
    if (!me || !hash || busy) return;
    if (!name.trim()) return setError(t("workspacePublic.composer.nameRequired"));
    setBusy(true);
    const publicMembers = members
      .filter((m) => chosen[m.uid]?.on)
      .map((m) => {
        const entry: Row = { userId: uidBytes(m.uid) };
        const title = chosen[m.uid].title.trim();
        if (title) entry.title = title;
        const profile = hexOf(((ws?.members as Row[] | undefined) ?? []).find((x) => hexOf(x.userId) === m.uid)?.profileHash);
        if (profile) entry.profileHash = hx(profile);
        return entry;
      });
    const options: Row = { name: name.trim(), description: description.trim(), publicMembers };
    if (logo) options.logo = logo;
    const [err, data] = await rpc("workspacePublic.ensure", [uidBytes(me.uid), hx(hash), options]);
    setBusy(false);
    if (err !== undefined) {
      const why = errorText(err);
      setError(t("workspacePublic.composer.publishFailed", { error: why }));
      return showToast({ kind: "error", text: msg("rpcError.publishWorkspace"), details: why });
    }
    const said = text((data as Row | undefined)?.outcome);
    setOutcome(said);
    showToast({ kind: "success", text: msg("workspacePublic.composer.outcome", { outcome: said }) });
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  return (
    <Dialog
      title={t("workspacePublic.composer.title")}
      onClose={closeModal}
      testId="workspace-public-composer"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" disabled={busy} onClick={closeModal}>{outcome ? t("common.close") : t("common.cancel")}</button>
          <button type="submit" form="ws-public-form" class="btn btn-primary" data-testid="public-publish" disabled={busy || !ws}>
            {busy && <Spinner />}
            {busy ? t("workspacePublic.composer.publishing") : t("workspacePublic.composer.publish")}
          </button>
        </>
      }
    >
      <p class="text-muted text-sm" style={{ marginTop: 0 }}>{t("workspacePublic.composer.hint")}</p>
      {!ws ? (
        <SkeletonList rows={3} />
      ) : (
        <form id="ws-public-form" class="stack" data-testid="public-form" onSubmit={publish} noValidate>
          <Field id="public-logo" label={t("workspacePublic.composer.logoLabel")}>
            <PictureField id="public-logo" testId="public-logo" value={logo} name={name} disabled={busy} uploadingText={t("workspace.composer.uploading")} onChange={setLogo} />
          </Field>
          <Field id="public-name" label={t("workspacePublic.composer.nameLabel")} required error={error && !name.trim() ? error : undefined}>
            <input id="public-name" class="input" data-testid="public-name" value={name} disabled={busy} onInput={(e) => (setName((e.target as HTMLInputElement).value), setError(undefined))} />
          </Field>
          <Field id="public-description" label={t("workspacePublic.composer.descriptionLabel")}>
            <textarea id="public-description" class="textarea" data-testid="public-description" value={description} disabled={busy} onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)} />
          </Field>
          <fieldset class="fieldset">
            <legend>{t("workspacePublic.composer.membersLabel")}</legend>
            <ul class="list stack" style={{ gap: "8px" }}>
              {members.map((m) => (
                <MemberChoice m={m} disabled={busy} value={chosen[m.uid] ?? { on: false, title: "" }} onChange={(v) => setChosen({ ...chosen, [m.uid]: v })} />
              ))}
            </ul>
          </fieldset>
          {error && name.trim() && (
            <p class="field-error" role="alert" data-testid="public-error">{error}</p>
          )}
          {outcome && (
            <div class="banner banner-info" role="status" data-testid="public-outcome" data-outcome={outcome}>
              <span class="banner-text">{t("workspacePublic.composer.outcome", { outcome })}</span>
            </div>
          )}
        </form>
      )}
    </Dialog>
  );
}
