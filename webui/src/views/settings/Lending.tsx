// Storage lending: the contacts this identity lends space to, with what
// they use of it, granting a contact a quota (or changing it) and stopping
// after an in-page confirmation. And the other way round: the contacts that
// lend to us (online now) and the backups they keep, for the backup section.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../../bridge/hash";
import { activeIdentity, identitiesOf, uidBytes } from "../../app/identity";
import { rpc, rpcOr } from "../../app/rpc";
import { relativeTime } from "../../app/time";
import { shortId } from "../../discussions/data";
import { t } from "../../i18n";
import { fileSize } from "../../media/size";
import { useAppState } from "../../ui/hooks";
import { Icon } from "../../ui/Icon";
import { Avatar, SkeletonList, Spinner } from "../../ui/parts";

type Row = Record<string, unknown>;
type Loaded = "loading" | "unavailable" | Row[];
const num = (v: unknown) => (typeof v === "number" ? v : 0);
const GB = 1e9;

// A contact's name as the core lists it, else a short form of the id.
export function useContactName(): (uid: string) => string {
  const people = identitiesOf(useAppState());
  return (uid) => people.find((p) => p.uid === uid)?.name || (uid ? shortId(uid) : t("settings.devices.unknownContact"));
}

export function LendingSection() {
  const s = useAppState();
  const me = activeIdentity(s);
  const nameOf = useContactName();
  const contacts = identitiesOf(s).filter((i) => !i.own);
  const [rows, setRows] = useState<Loaded>("loading");
  const [form, setForm] = useState<{ uid: string; gb: string } | undefined>();
  const [confirming, setConfirming] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);

  const load = async () => {
    if (!me) return setRows("unavailable");
    const [e, d] = await rpc("lending.list", [uidBytes(me.uid)]);
    setRows(e === undefined && Array.isArray(d) ? (d as Row[]) : "unavailable");
  };
  useEffect(() => {
    void load();
  }, [me?.uid, s.documentsChangedAt]);

  const quotaBytes = form ? Math.round(Number(form.gb.replace(",", ".")) * GB) : 0;
  const save = async () => {
    if (!me || !form || !(quotaBytes > 0)) return;
    setBusy(true);
    const ok = await rpcOr("lending.set", [uidBytes(me.uid), uidBytes(form.uid), quotaBytes], "settings.storage.error.save");
    setBusy(false);
    if (!ok) return;
    setForm(undefined);
    await load();
  };
  const stop = async (uid: string) => {
    if (!me) return;
    setConfirming(undefined);
    setBusy(true);
    await rpcOr("lending.remove", [uidBytes(me.uid), uidBytes(uid)], "settings.storage.error.remove");
    setBusy(false);
    await load();
  };

  const listed = Array.isArray(rows) ? rows : [];
  return (
    <div class="card-body stack" data-testid="settings-lending" data-state={typeof rows === "string" ? rows : "ready"}>
      <div class="row wrap">
        <p class="text-muted" style={{ flex: "1 1 320px", margin: 0 }}>{t("settings.storage.intro")}</p>
        {!form && rows !== "unavailable" && (
          <button type="button" class="btn" data-testid="lending-add" disabled={!me || contacts.length === 0}
            title={contacts.length === 0 ? t("contactPicker.empty.none") : undefined}
            onClick={() => setForm({ uid: contacts[0]?.uid ?? "", gb: "1" })}>
            <Icon name="plus" size="sm" />
            {t("settings.storage.lendTo")}
          </button>
        )}
      </div>
      {form && (
        <form class="lend-form" data-testid="lending-form" onSubmit={(e) => (e.preventDefault(), void save())}>
          <label class="field">
            <span class="field-label">{t("settings.storage.lendTo")}</span>
            <select class="select" data-testid="lending-contact" value={form.uid} onChange={(e) => setForm({ ...form, uid: (e.target as HTMLSelectElement).value })}>
              {contacts.map((c) => (
                <option value={c.uid}>{c.name || shortId(c.uid)}</option>
              ))}
            </select>
          </label>
          <label class="field">
            <span class="field-label">{t("settings.storage.sizeLabel")}</span>
            <span class="lend-size">
              <input class="input" type="number" min="0.1" step="0.1" inputMode="decimal" data-testid="lending-size" value={form.gb}
                onInput={(e) => setForm({ ...form, gb: (e.target as HTMLInputElement).value })} />
              <span class="text-muted">{t("settings.storage.gbUnit")}</span>
            </span>
          </label>
          <span class="row lend-actions">
            <button type="button" class="btn" data-testid="lending-cancel" onClick={() => setForm(undefined)}>
              {t("common.cancel")}
            </button>
            <button type="submit" class="btn btn-primary" data-testid="lending-save" disabled={busy || !form.uid || !(quotaBytes > 0)}>
              {busy && <Spinner />}
              {t("settings.storage.lend")}
            </button>
          </span>
        </form>
      )}
      {rows === "loading" ? (
        <SkeletonList rows={1} />
      ) : rows === "unavailable" ? (
        <p class="text-sm text-muted" data-testid="settings-lending-unavailable">{t("settings.notAvailable")}</p>
      ) : listed.length === 0 ? (
        <p class="text-sm text-muted" data-testid="lending-none">{t("settings.storage.none")}</p>
      ) : (
        <ul class="list">
          {listed.map((l) => {
            const uid = hexOf(l.uid) ?? "";
            const name = nameOf(uid);
            const quota = num(l.quota);
            const usage = quota > 0
              ? t("settings.storage.usage", { used: fileSize(num(l.used)), quota: fileSize(quota) })
              : t("settings.storage.usageStopped", { used: fileSize(num(l.used)) });
            return (
              <li class="list-item" data-testid={`lending-${uid}`} data-quota={quota} data-used={num(l.used)}>
                <Avatar name={name} />
                <span class="list-item-main">
                  <span class="list-item-title">{name}</span>
                  <span class="list-item-meta">{usage}</span>
                  {quota > 0 && <span class="usage-meter" aria-hidden="true"><span style={{ width: `${Math.min(100, (num(l.used) / quota) * 100)}%` }} /></span>}
                </span>
                {confirming === uid ? (
                  <span class="confirm-inline" role="group" aria-label={t("settings.storage.stop")}>
                    <span class="text-sm wrap">{t("settings.storage.confirmRemove", { name })}</span>
                    <button type="button" class="btn btn-sm" data-testid={`lending-stop-cancel-${uid}`} onClick={() => setConfirming(undefined)}>
                      {t("common.cancel")}
                    </button>
                    <button type="button" class="btn btn-sm btn-danger" data-testid={`lending-stop-confirm-${uid}`} onClick={() => stop(uid)}>
                      {t("settings.storage.stop")}
                    </button>
                  </span>
                ) : (
                  <>
                    {quota > 0 && contacts.some((c) => c.uid === uid) && (
                      <button type="button" class="btn btn-sm btn-ghost" data-testid={`lending-change-${uid}`} disabled={busy}
                        onClick={() => setForm({ uid, gb: String(Math.round((quota / GB) * 10) / 10) })}>
                        {t("common.edit")}
                      </button>
                    )}
                    <button type="button" class="btn btn-sm" data-testid={`lending-stop-${uid}`} disabled={busy} onClick={() => setConfirming(uid)}>
                      {t("settings.storage.stop")}
                    </button>
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export interface RemoteBackup {
  hash: unknown;
  uid: unknown;
  hid: unknown;
  name: string;
}

// The contacts lending to us now and the backups kept at contacts. Backing
// up and restoring are the backup section's, which shows their progress.
export function RemoteBackups({ ready, busy, reload, onExport, onRestore }: {
  ready: boolean;
  busy: boolean;
  reload: number;
  onExport: (lender: RemoteBackup) => void;
  onRestore: (backup: RemoteBackup) => void;
}) {
  const s = useAppState();
  const me = activeIdentity(s);
  const nameOf = useContactName();
  const [lenders, setLenders] = useState<Loaded>("loading");
  const [backups, setBackups] = useState<Loaded>("loading");
  useEffect(() => {
    rpc("storage.lenders", []).then(([e, d]) => setLenders(e === undefined && Array.isArray(d) ? (d as Row[]) : "unavailable"));
  }, [reload, s.onlineUsers]);
  useEffect(() => {
    if (!me) return setBackups("unavailable");
    rpc("backup.list", [uidBytes(me.uid)]).then(([e, d]) => setBackups(e === undefined && Array.isArray(d) ? (d as Row[]) : "unavailable"));
  }, [me?.uid, reload, s.onlineUsers]);

  const state = typeof backups === "string" ? backups : typeof lenders === "string" ? lenders : "ready";
  return (
    <div class="stack" style={{ gap: "var(--space-2)" }} data-testid="backup-remote" data-state={state}>
      <h4 class="section-title">{t("settings.backup.toContact")}</h4>
      <p class="text-sm text-muted">{t("settings.backup.remoteIntro")}</p>
      {lenders === "loading" ? (
        <SkeletonList rows={1} />
      ) : lenders === "unavailable" ? (
        <p class="text-sm text-muted" data-testid="backup-lenders-unavailable">{t("settings.notAvailable")}</p>
      ) : lenders.length === 0 ? (
        <p class="text-sm text-muted" data-testid="backup-lenders-none">{t("settings.backup.lenders.none")}</p>
      ) : (
        <ul class="list" data-testid="backup-lenders">
          {lenders.map((l) => {
            const uid = hexOf(l.uid) ?? "";
            const name = nameOf(uid);
            return (
              <li class="list-item" data-testid={`backup-lender-${uid}`}>
                <Avatar name={name} />
                <span class="list-item-main">
                  <span class="list-item-title">{name}</span>
                  <span class="list-item-meta">{t("settings.storage.usage", { used: fileSize(num(l.used)), quota: fileSize(num(l.quota)) })}</span>
                </span>
                <button type="button" class="btn btn-sm" data-testid={`backup-to-${uid}`} disabled={!ready || busy}
                  onClick={() => onExport({ hash: undefined, uid: l.uid, hid: l.hid, name })}>
                  <Icon name="upload" size="sm" />
                  {t("settings.backup.sendHere")}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {Array.isArray(backups) && backups.length > 0 && (
        <ul class="list" data-testid="backup-remote-list">
          {backups.map((b) => {
            const hash = hexOf(b.hash) ?? "";
            const name = nameOf(hexOf(b.uid) ?? "");
            const made = (b.madeBy ?? {}) as Row;
            const note = made.self === true ? t("settings.backup.row.thisDevice") : typeof made.name === "string" ? made.name : b.madeBy ? t("settings.backup.row.otherDevice") : "";
            const time = relativeTime(num(b.time));
            const at = note ? t("settings.backup.row.atWithNote", { time, note }) : t("settings.backup.row.at", { time });
            const where = String(b.state ?? "");
            const badge = where === "missing" ? "settings.backup.row.missing" : where === "notLending" ? "settings.backup.row.notLending" : where === "offline" ? "settings.backup.row.offline" : "";
            return (
              <li class="list-item" data-testid={`backup-at-${hash}`} data-state={where}>
                <span class="empty-icon" style={{ width: "36px", height: "36px", margin: 0 }}>
                  <Icon name="shield" size="sm" />
                </span>
                <span class="list-item-main">
                  <span class="list-item-title">{name}</span>
                  <span class="list-item-meta">{at} · {fileSize(num(b.size))}</span>
                </span>
                {badge && <span class={`badge ${where === "missing" ? "badge-danger" : "badge-warning"}`}>{t(badge)}</span>}
                <button type="button" class="btn btn-sm" data-testid={`backup-restore-${hash}`} title={t("settings.backup.row.restoreTooltip")}
                  disabled={where !== "available" || busy} onClick={() => onRestore({ hash: b.hash, uid: b.uid, hid: b.hid, name })}>
                  {t("common.restore")}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {Array.isArray(backups) && backups.length === 0 && (
        <p class="text-sm text-muted" data-testid="backup-remote-none">{t("settings.backup.noBackupYet")}</p>
      )}
      {backups === "unavailable" && <p class="text-sm text-muted" data-testid="backup-remote-unavailable">{t("settings.notAvailable")}</p>}
    </div>
  );
}
