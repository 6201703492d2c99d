// Settings of the core, each from the operation that exists for it: this
// device's name and port, the relays, devices found on the local network,
// and the distributed table used to find contacts' devices.
import { useState } from "preact/hooks";
import { t } from "../../src/i18n";
import { LANGUAGES } from "../../src/i18n/catalogues";
import { setLocale } from "../../src/app/locale";
import { useLocale, useTheme } from "../../src/ui/hooks";
import { Icon } from "../../src/ui/Icon";
import { Field, SkeletonList, Spinner } from "../../src/ui/parts";
import { setTheme, THEME_ORDER } from "../../src/ui/theme";
import { dhtOf, hostOf, nearbyOf, relaysOf } from "./data";
import { act, attempt, done, useQuery } from "./hooks";
import { nameTooLong } from "./limits";
import { Badge, Failed, Section } from "./parts";

// "a.b.c.d:port", as the core takes a relay.
export function isRelayAddress(text: string): boolean {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}):(\d{1,5})$/.exec(text.trim());
  return !!m && m.slice(1, 5).every((n) => Number(n) <= 255) && Number(m[5]) >= 1 && Number(m[5]) <= 65535;
}

function Device() {
  const host = useQuery("host.get", [], ["network"], hostOf);
  const [name, setName] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  if (host.error) return <Failed what={t("dashboard.settings.hostFailed")} error={host.error} retry={host.reload} testId="host-failed" />;
  if (!host.data) return <SkeletonList rows={1} />;
  const value = name ?? host.data.name;
  const tooLong = nameTooLong(value);
  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const r = await attempt("host.setName", [value.trim()]);
    setBusy(false);
    if ("error" in r) return setError(r.error);
    setError(undefined);
    setName(undefined);
    host.reload();
    done("dashboard.settings.nameSaved");
  };
  return (
    <div class="card card-body stack" data-testid="settings-device">
      <form class="inline-form" onSubmit={save}>
        <div class="grow">
          <Field id="host-name" label={t("dashboard.settings.deviceName")} hint={t("dashboard.settings.deviceNameHint")} error={tooLong ?? error}>
            <input id="host-name" class="input" data-testid="host-name" value={value} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </Field>
        </div>
        <button type="submit" class="btn" data-testid="host-name-save" disabled={busy || !!tooLong || value.trim() === host.data.name}>
          {busy && <Spinner />}
          {t("common.save")}
        </button>
      </form>
      <dl class="facts">
        <dt>{t("dashboard.settings.port")}</dt>
        <dd data-testid="host-port">{host.data.port || "—"}</dd>
        <dt>{t("dashboard.settings.hostId")}</dt>
        <dd><code class="mono wrap-anywhere" data-testid="host-id">{host.data.hid}</code></dd>
      </dl>
      <p class="text-muted text-sm">{t("dashboard.settings.portHint")}</p>
    </div>
  );
}

function Relays() {
  const relays = useQuery("relay.list", [], ["network"], relaysOf);
  const [address, setAddress] = useState("");
  const [busy, setBusy] = useState(false);
  const bad = address.trim() !== "" && !isRelayAddress(address);
  const add = async (e: Event) => {
    e.preventDefault();
    if (!isRelayAddress(address)) return;
    setBusy(true);
    if (await act("relay.add", [address.trim()], "dashboard.settings.relayAddFailed")) {
      setAddress("");
      relays.reload();
    }
    setBusy(false);
  };
  const remove = async (host: string) => {
    setBusy(true);
    if (await act("relay.remove", [host], "dashboard.settings.relayRemoveFailed")) relays.reload();
    setBusy(false);
  };
  // One relay server serves every identity: listed once, with its best state.
  const servers = new Map<string, { connected: boolean; state: string }>();
  for (const r of relays.data ?? []) {
    const seen = servers.get(r.host);
    if (!seen || (!seen.connected && r.connected)) servers.set(r.host, { connected: r.connected, state: r.state });
  }
  return (
    <div class="card card-body stack" data-testid="settings-relays">
      <p class="text-muted">{t("dashboard.settings.relaysLead")}</p>
      {relays.error && <p class="field-error" role="alert">{relays.error}</p>}
      {relays.data && servers.size === 0 && <p class="text-muted" data-testid="relays-empty">{t("dashboard.settings.relaysEmpty")}</p>}
      <ul class="plain stack">
        {[...servers].map(([host, r]) => (
          <li class="row" data-testid={`relay-${host}`}>
            <code class="grow">{host}</code>
            <Badge kind={r.connected ? "success" : "warning"} testId="relay-state">{r.connected ? t("dashboard.settings.relayConnected") : r.state}</Badge>
            <button type="button" class="icon-btn" data-testid="relay-remove" disabled={busy} aria-label={t("dashboard.settings.relayRemove", { host })} title={t("dashboard.settings.relayRemove", { host })} onClick={() => remove(host)}>
              <Icon name="trash" size="sm" />
            </button>
          </li>
        ))}
      </ul>
      <form class="inline-form" onSubmit={add}>
        <div class="grow">
          <Field id="relay-address" label={t("dashboard.settings.relayAddress")} hint={t("dashboard.settings.relayHint")} error={bad ? t("dashboard.settings.relayBad") : undefined}>
            <input id="relay-address" class="input" data-testid="relay-address" placeholder="203.0.113.5:4000" value={address} onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
          </Field>
        </div>
        <button type="submit" class="btn" data-testid="relay-add" disabled={busy || !isRelayAddress(address)}>{t("dashboard.settings.relayAdd")}</button>
      </form>
    </div>
  );
}

function Nearby() {
  const nearby = useQuery("nearby.list", [], ["network"], nearbyOf);
  const [busy, setBusy] = useState(false);
  const run = async (op: string, failKey: string) => {
    setBusy(true);
    if (await act(op, [], failKey)) nearby.reload();
    setBusy(false);
  };
  return (
    <div class="card card-body stack" data-testid="settings-nearby">
      <p class="text-muted">{t("dashboard.settings.nearbyLead")}</p>
      {nearby.error && <p class="field-error" role="alert">{nearby.error}</p>}
      {nearby.data && nearby.data.length === 0 && <p class="text-muted" data-testid="nearby-empty">{t("dashboard.settings.nearbyEmpty")}</p>}
      <ul class="plain stack">
        {(nearby.data ?? []).map((n) => (
          <li class="row">
            <span class="grow">{n.name}</span>
            <code class="text-muted">{n.address}</code>
          </li>
        ))}
      </ul>
      <div class="row">
        <button type="button" class="btn btn-sm" data-testid="nearby-announce" disabled={busy} onClick={() => run("nearby.announce", "dashboard.settings.nearbyFailed")}>{t("dashboard.settings.nearbyAnnounce")}</button>
        <button type="button" class="btn btn-sm btn-ghost" data-testid="nearby-clear" disabled={busy} onClick={() => run("nearby.clear", "dashboard.settings.nearbyFailed")}>{t("dashboard.settings.nearbyClear")}</button>
      </div>
    </div>
  );
}

// The table's states the core names; anything else reads as failed.
const DHT_STATES = ["uninit", "starting", "bootstrapping", "ready", "error"];
const dhtState = (state: string) => (DHT_STATES.includes(state) ? state : DHT_STATES[4]);

function Dht() {
  const dht = useQuery("dht.status", [], ["network"], dhtOf);
  const [address, setAddress] = useState("");
  const [busy, setBusy] = useState(false);
  const bad = address.trim() !== "" && !/^[^\s:]+:\d{1,5}$/.test(address.trim());
  const bootstrap = async (e: Event) => {
    e.preventDefault();
    const at = address.trim().lastIndexOf(":");
    if (bad || at < 0) return;
    setBusy(true);
    const r = await act("dht.bootstrap", [address.trim().slice(0, at), Number(address.trim().slice(at + 1))], "dashboard.settings.dhtFailed");
    setBusy(false);
    if (r) {
      done((r.data as { success?: unknown } | undefined)?.success === true ? "dashboard.settings.dhtStarted" : "dashboard.settings.dhtNotStarted");
      dht.reload();
    }
  };
  const announce = async () => {
    setBusy(true);
    if (await act("dht.announce", [], "dashboard.settings.dhtFailed")) dht.reload();
    setBusy(false);
  };
  return (
    <div class="card card-body stack" data-testid="settings-dht">
      <p class="text-muted">{t("dashboard.settings.dhtLead")}</p>
      {dht.error && <p class="field-error" role="alert">{dht.error}</p>}
      {dht.data && (
        <p data-testid="dht-state" data-state={dht.data.state}>
          {t(`dashboard.settings.dhtState.${dhtState(dht.data.state)}`)}
          {dht.data.state !== "uninit" && <span class="text-muted"> · {t("dashboard.settings.dhtNodes", { count: dht.data.good })}</span>}
        </p>
      )}
      <form class="inline-form" onSubmit={bootstrap}>
        <div class="grow">
          <Field id="dht-address" label={t("dashboard.settings.dhtBootstrap")} hint={t("dashboard.settings.dhtHint")} error={bad ? t("dashboard.settings.dhtBad") : undefined}>
            <input id="dht-address" class="input" data-testid="dht-address" placeholder="router.example.org:6881" value={address} onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
          </Field>
        </div>
        <button type="submit" class="btn" data-testid="dht-bootstrap" disabled={busy || bad || !address.trim()}>{t("dashboard.settings.dhtStart")}</button>
        {dht.data?.state === "ready" && (
          <button type="button" class="btn" data-testid="dht-announce" disabled={busy} onClick={announce}>{t("dashboard.settings.dhtAnnounce")}</button>
        )}
      </form>
    </div>
  );
}

// The page's own choices, shared with Ostrel's window (one origin, one
// local storage).
function Appearance() {
  const locale = useLocale();
  const theme = useTheme();
  return (
    <div class="card card-body stack" data-testid="settings-appearance">
      <div class="row wrap">
        <Field id="dash-language" label={t("settings.general.language")}>
          <select id="dash-language" class="select" data-testid="dash-language" value={locale} onChange={(e) => setLocale((e.target as HTMLSelectElement).value)}>
            {LANGUAGES.map((l) => <option value={l.id}>{l.name}</option>)}
          </select>
        </Field>
        <Field id="dash-theme" label={t("dashboard.settings.theme")}>
          <select id="dash-theme" class="select" data-testid="dash-theme" value={theme} onChange={(e) => setTheme((e.target as HTMLSelectElement).value as (typeof THEME_ORDER)[number])}>
            {THEME_ORDER.map((c) => <option value={c}>{t(`topbar.theme.${c}`)}</option>)}
          </select>
        </Field>
      </div>
    </div>
  );
}

export function Settings() {
  return (
    <div class="stack" data-testid="settings">
      <Section id="device" title={t("dashboard.settings.device")}><Device /></Section>
      <Section id="relays" title={t("dashboard.settings.relays")}><Relays /></Section>
      <Section id="nearby" title={t("dashboard.settings.nearby")}><Nearby /></Section>
      <Section id="dht" title={t("dashboard.settings.dht")}><Dht /></Section>
      <Section id="appearance" title={t("dashboard.settings.appearance")}><Appearance /></Section>
    </div>
  );
}
