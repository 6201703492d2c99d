// Small pieces the dashboard's screens share: a section with its title and
// action, an error state with the core's text, copying and saving text.
import type { ComponentChildren } from "preact";
import type { Identity } from "./data";
import { i18n, t } from "../../src/i18n";
import { Icon } from "../../src/ui/Icon";
import { EmptyState } from "../../src/ui/parts";
import { msg, showToast } from "../../src/ui/toast";

export function Section({ id, title, action, children }: { id: string; title: string; action?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class="stack dash-section" data-testid={`section-${id}`} aria-labelledby={`section-${id}-title`}>
      <div class="row">
        <h2 class="section-title" id={`section-${id}-title`}>
          {title}
        </h2>
        <span class="spacer" />
        {action}
      </div>
      {children}
    </section>
  );
}

// A read that failed: what failed, the core's text, and a way to try again.
export function Failed({ what, error, retry, testId }: { what: string; error: string; retry: () => void; testId: string }) {
  return (
    <div class="card" data-testid={testId}>
      <EmptyState icon="alert" title={what} text={error}>
        <button type="button" class="btn" data-testid={`${testId}-retry`} onClick={retry}>
          <Icon name="refresh" size="sm" />
          {t("common.retry")}
        </button>
      </EmptyState>
    </div>
  );
}

// The clipboard where the page may write it, else the old copy command over
// a selected field (a custom scheme is not always a secure context).
export async function copyText(text: string, field?: HTMLTextAreaElement | HTMLInputElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // falls through to the selection
  }
  // Without a field of its own, a hidden one for the moment.
  const own = field ?? document.body.appendChild(Object.assign(document.createElement("textarea"), { value: text, readOnly: true, className: "sr-only" }));
  own.focus();
  own.select();
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    if (!field) own.remove();
  }
}

// The save under way, told how it went: in the program the file goes
// through its save dialog, and the window tells the page "ostrel-saved"
// (with the path) or "ostrel-save-failed" (with why); a save the person
// cancels is neither, so only the latest save listens.
let saving: { savedKey: string } | undefined;
let listening = false;

function listenForSaves(): void {
  if (listening) return;
  listening = true;
  window.addEventListener("ostrel-saved", (e) => {
    const path = String((e as CustomEvent<{ path?: unknown }>).detail?.path ?? "");
    if (saving) showToast({ kind: "success", text: msg(saving.savedKey, { path }) });
    saving = undefined;
  });
  window.addEventListener("ostrel-save-failed", (e) => {
    const error = String((e as CustomEvent<{ error?: unknown }>).detail?.error ?? "");
    if (saving) showToast({ kind: "error", text: msg("fileExport.failed", { error }) });
    saving = undefined;
  });
}

// Offers the text as a file download with a name to keep; once saved, a
// toast says where (`savedKey`, given the path).
export function saveText(text: string, name: string, savedKey = "dashboard.card.saved"): void {
  listenForSaves();
  saving = { savedKey };
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export function Badge({ kind, children, testId }: { kind?: "success" | "warning" | "danger" | "accent"; children: ComponentChildren; testId?: string }) {
  return (
    <span class={`badge${kind ? ` badge-${kind}` : ""}`} data-testid={testId}>
      {children}
    </span>
  );
}

// Short form of a long id, for a person to compare at a glance.
export const shortId = (hex: string) => (hex.length > 12 ? `${hex.slice(0, 8)}…${hex.slice(-4)}` : hex);

// Which of this device's identities: a compact choice beside an action.
export function IdentityPick({ identities, value, onChange, testId }: { identities: Identity[]; value: string; onChange: (uid: string) => void; testId: string }) {
  return (
    <select class="select select-sm" data-testid={testId} aria-label={t("dashboard.questions.whichIdentity")} value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
      {identities.map((i) => <option value={i.uid}>{i.name}</option>)}
    </select>
  );
}

// What strangers tried against an identity's join window: how many wrong
// codes, from how many networks, the last when; nothing when none came.
export function JoinGuesses({ identity }: { identity: Identity }) {
  const w = identity.joinWrong;
  if (!w) return null;
  const time = new Date(w.last * 1000).toLocaleTimeString(i18n.language, { hour: "2-digit", minute: "2-digit" });
  return (
    <p class="banner banner-warning" role="status" data-testid="join-guesses" data-codes={w.codes} data-networks={w.networks}>
      <Icon name="alert" />
      <span class="banner-text">
        {w.codes > 0 && t("dashboard.devices.wrongCodes", { count: w.codes, networks: w.networks, time })}
        {w.turnedAway > 0 && ` ${t("dashboard.devices.turnedAway", { count: w.turnedAway })}`}
      </span>
    </p>
  );
}
