// The always-on devices of the workspace in view (the dialog's subject):
// its own `alwaysOn` list of {uid, hid, sid}, the first the anchor. This
// device (host.get and peer.self) or another device of the identity
// (appState.hosts) is added; devices are reordered and removed, and the
// list is saved with one edit of the workspace.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import { hexOf } from "../bridge/hash";
import { activeIdentity, uidBytes } from "../app/identity";
import { closeModal } from "../app/navigation";
import { rpc } from "../app/rpc";
import { usePersonName } from "../discussions/CommentItem";
import { hx, shortId, text, type Row } from "../discussions/data";
import { editDocument } from "../forms/documents";
import { t } from "../i18n";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { SkeletonList, Spinner } from "../ui/parts";
import { errorText, msg, showToast } from "../ui/toast";
import { alwaysOnOf, alwaysOnValue, moved, sameDevice, type Device } from "../workspaces/data";

interface Host {
  hid: string;
  name: string;
  self: boolean;
}

function hostsOf(data: unknown): Host[] {
  const out: Host[] = [];
  for (const d of Array.isArray(data) ? (data as Row[]) : []) {
    const hid = hexOf(d?.hid);
    if (!hid) continue;
    const facts = (d.facts && typeof d.facts === "object" ? d.facts : {}) as Row;
    out.push({ hid, name: text(facts.name), self: d.self === true });
  }
  return out;
}

function DeviceLine({ d, hosts, thisHid, children, testId }: { d: Device; hosts: Host[]; thisHid?: string; children: ComponentChildren; testId: string }) {
  const owner = usePersonName(d.uid);
  const host = hosts.find((h) => h.hid === d.hid);
  const label = d.hid === thisHid ? t("workspace.alwaysOn.thisDevice") : host?.name || t("settings.devices.computer");
  return (
    <li class="list-item ws-device" data-testid={testId}>
      <span class="empty-icon invite-icon">
        <Icon name="monitor" size="sm" />
      </span>
      <div class="list-item-main">
        <span class="list-item-title">{label}</span>
        <code title={d.hid}>{`${owner} · ${shortId(d.hid)}`}</code>
      </div>
      {children}
    </li>
  );
}

export function AlwaysOnPanel() {
  const s = useAppState();
  const me = activeIdentity(s);
  const hash = s.modalSubject;
  const [devices, setDevices] = useState<Device[] | undefined>();
  const [hosts, setHosts] = useState<Host[]>([]);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!hash) return;
    rpc("workspace.get", [hx(hash)]).then(([e, d]) => {
      if (e !== undefined) return showToast({ kind: "error", text: msg("rpcError.unknownError"), details: `workspace.get: ${errorText(e)}` });
      setDevices(alwaysOnOf(d as Row));
    });
  }, [hash]);
  useEffect(() => {
    if (!me) return;
    rpc("appState.hosts", [uidBytes(me.uid)]).then(([e, d]) => {
      if (e !== undefined) return showToast({ kind: "error", text: msg("settings.devices.error.load"), details: `appState.hosts: ${errorText(e)}` });
      setHosts(hostsOf(d));
    });
  }, [me?.uid]);

  const thisHid = s.self?.hid ?? s.hostId;
  const sid = s.self?.sid;
  // This device first, then the identity's other devices; the app id is
  // the one this app runs under on every device.
  const offered: Device[] = [];
  if (me && sid) {
    if (thisHid) offered.push({ uid: me.uid, hid: thisHid, sid });
    for (const h of hosts) if (h.hid !== thisHid) offered.push({ uid: me.uid, hid: h.hid, sid });
  }
  const candidates = offered.filter((o) => !devices?.some((d) => sameDevice(d, o)));

  const save = async () => {
    if (!me || !hash || !devices) return;
    setBusy(true);
    const r = await editDocument(me.uid, hash, { alwaysOn: alwaysOnValue(devices) });
    setBusy(false);
    if (!r.ok) return showToast({ kind: "error", text: msg("rpcError.saveAlwaysOn"), details: errorText(r.error) });
    closeModal();
    store.update((st) => void (st.documentsChangedAt = Date.now()));
  };

  return (
    <Dialog
      title={t("workspace.alwaysOn.title")}
      onClose={closeModal}
      testId="always-on-panel"
      busy={busy}
      footer={
        <>
          <button type="button" class="btn" disabled={busy} onClick={closeModal}>{t("common.cancel")}</button>
          <button type="button" class="btn btn-primary" data-testid="always-on-save" disabled={busy || !devices} onClick={save}>
            {busy && <Spinner />}
            {t("workspace.alwaysOn.save")}
          </button>
        </>
      }
    >
      <p class="text-muted text-sm" style={{ marginTop: 0 }}>{t("workspace.alwaysOn.hint")}</p>
      {!devices ? (
        <SkeletonList rows={2} />
      ) : (
        <div class="stack">
          {devices.length === 0 ? (
            <p class="ws-empty-line" data-testid="always-on-empty">{t("workspace.alwaysOn.empty")}</p>
          ) : (
            <ul class="list" data-testid="always-on-list">
              {devices.map((d, i) => (
                <DeviceLine d={d} hosts={hosts} thisHid={thisHid} testId={`always-on-${i}`}>
                  {i === 0 ? (
                    <span class="badge" data-testid="always-on-anchor">{t("workspace.alwaysOn.anchor")}</span>
                  ) : (
                    <button type="button" class="btn btn-ghost btn-sm" data-testid={`always-on-first-${i}`} onClick={() => setDevices(moved(devices, i, 0))}>
                      {t("workspace.alwaysOn.makeFirst")}
                    </button>
                  )}
                  <button type="button" class="icon-btn" data-testid={`always-on-remove-${i}`} aria-label={t("workspace.alwaysOn.remove")} title={t("workspace.alwaysOn.remove")} onClick={() => setDevices(devices.filter((_, j) => j !== i))}>
                    <Icon name="trash" size="sm" />
                  </button>
                </DeviceLine>
              ))}
            </ul>
          )}
          {candidates.length > 0 && (
            <ul class="list" data-testid="always-on-candidates">
              {candidates.map((c) => (
                <DeviceLine d={c} hosts={hosts} thisHid={thisHid} testId={`always-on-offer-${c.hid}`}>
                  <button type="button" class="btn btn-sm" data-testid={`always-on-add-${c.hid}`} onClick={() => setDevices([...devices, c])}>
                    <Icon name="plus" size="sm" />
                    {t("workspace.alwaysOn.add")}
                  </button>
                </DeviceLine>
              ))}
            </ul>
          )}
        </div>
      )}
    </Dialog>
  );
}
