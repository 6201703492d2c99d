// Backups: setting up the recovery words (shown once, then checked), or
// entering them where the identity has a key already; backing up to a file
// and restoring from one; backing up to a contact that lends us storage
// and restoring from a backup kept there. A backup holds an identity's
// documents and files, not the identity: on a device that holds none, the
// section says so before a restore is chosen, and does not call backups
// set up there.
// The words live only in this component's state: never logged, never
// stored, and dropped when a flow ends or the section is left.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../bridge/native";
import { activeIdentity, uidBytes } from "../../app/identity";
import { rpc } from "../../app/rpc";
import { t } from "../../i18n";
import { useAppState } from "../../ui/hooks";
import { Icon } from "../../ui/Icon";
import { ProgressBar, SkeletonList, Spinner } from "../../ui/parts";
import { errorText, msg, showToast } from "../../ui/toast";
import { backupFileName, pickPositions, wordsOf } from "./backup_words";
import { RemoteBackups, type RemoteBackup } from "./Lending";
import { restoreOutcome } from "./restore_outcome";

type Row = Record<string, unknown>;
type Status = { recovery: boolean; ready: boolean };
type Flow =
  | { step: "idle" }
  | { step: "show"; words: string[] }
  | { step: "check"; words: string[]; positions: number[] }
  | { step: "enter"; purpose: "adopt" | "restore"; path?: string; from?: RemoteBackup };

interface Progress {
  op: string;
  phase: string;
  done: number;
  total: number;
  bytes: number;
  totalBytes: number;
}

function useProgress(): [Record<string, Progress>, () => void] {
  const [bars, setBars] = useState<Record<string, Progress>>({});
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent).detail as Row | undefined;
      if (!d || typeof d.op !== "string" || typeof d.phase !== "string") return;
      const p = { op: d.op, phase: d.phase, done: Number(d.done) || 0, total: Number(d.total) || 0, bytes: Number(d.bytes) || 0, totalBytes: Number(d.totalBytes) || 0 };
      setBars((b) => ({ ...b, [`${p.op}:${p.phase}`]: p }));
    };
    window.addEventListener("progress", on);
    return () => window.removeEventListener("progress", on);
  }, []);
  return [bars, () => setBars({})];
}

function useFilesDone(): [Row | undefined, (r: Row | undefined) => void] {
  const [done, setDone] = useState<Row | undefined>();
  useEffect(() => {
    const on = (e: Event) => setDone(((e as CustomEvent).detail as Row) ?? {});
    window.addEventListener("files-done", on);
    return () => window.removeEventListener("files-done", on);
  }, []);
  return [done, setDone];
}

const num = (v: unknown) => (typeof v === "number" ? v : 0);

// What a restore brought back, as it is: how many of the backup's documents
// are here now, why others are not (an identity this device does not hold
// says what to do), and how the files went, their error included. Only a
// restore that brought everything back is shown as done; one that could
// not write what it read (a full disk) or could not keep the backup key is
// shown as failed, with why.
function RestoreOutcomeBanner({ restored, files }: { restored: Row; files: Row | undefined }) {
  const o = restoreOutcome(restored, files);
  const documents = num(restored.asOf) > 0
    ? t("settings.backup.restored.withDate", { date: new Date(num(restored.asOf)).toLocaleDateString(), count: o.back, total: o.total })
    : t("settings.backup.restored.noDate", { count: o.back, total: o.total });
  const banner = o.kind === "whole" ? "banner-info" : o.kind === "failed" ? "banner-danger" : "banner-warning";
  return (
    <div class={`banner ${banner}`} role="status" data-testid="backup-restored"
      data-outcome={o.kind} data-restored={o.back} data-total={o.total}>
      <Icon name={o.kind === "whole" ? "check" : "alert"} />
      <span class="banner-text">
        <span data-testid="backup-restored-documents">{documents}</span>{" "}
        {o.notStored > 0 && (
          <span data-testid="backup-restored-not-stored">{t("settings.backup.restored.notStored", { count: o.notStored, error: o.failure })}</span>
        )}{" "}
        {o.unknownSigners
          ? <span data-testid="backup-restored-unknown-signer">{t("settings.backup.restored.unknownSigner")}</span>
          : o.rejected > 0 && t("settings.backup.restored.rejected", { count: o.rejected })}{" "}
        {o.keyFailure !== undefined && (
          <span data-testid="backup-restored-key-failure">{t("settings.backup.restored.keyNotKept", { error: o.keyFailure })}</span>
        )}{" "}
        <span data-testid="backup-restored-files"
          data-state={o.filesRunning ? "running" : o.filesError !== undefined || o.filesFailure !== undefined ? "error" : "done"}>
          {o.filesRunning
            ? t("settings.backup.restored.filesBackground")
            : o.filesError !== undefined
              ? t("settings.backup.restored.filesError", { error: o.filesError })
              : o.filesFailed > 0
                ? o.filesFailure !== undefined
                  ? t("settings.backup.restored.filesFailedWhy", { count: o.filesFailed, error: o.filesFailure })
                  : t("settings.backup.restored.filesFailed", { count: o.filesFailed })
                : t("settings.backup.restored.filesDone", { count: o.filesRestored })}
        </span>
      </span>
    </div>
  );
}

export function BackupSection() {
  const [status, setStatus] = useState<Status | undefined>();
  const [flow, setFlow] = useState<Flow>({ step: "idle" });
  const [typed, setTyped] = useState<string[]>([]);
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState<"" | "export" | "restore" | "words" | "upload">("");
  const [restored, setRestored] = useState<Row | undefined>();
  const me = activeIdentity(useAppState());
  const [reload, setReload] = useState(0);
  // The contact a backup is being sent to, for its progress bar's text.
  const [sendingTo, setSendingTo] = useState("");
  const [bars, clearBars] = useProgress();
  const [filesDone, setFilesDone] = useFilesDone();
  // Whether the core lists an identity this device holds, as last read
  // here; the app's own list says so too once it has one.
  const [ownListed, setOwnListed] = useState<boolean | undefined>();
  const hasIdentity = me !== undefined || ownListed === true;
  const noIdentity = me === undefined && ownListed === false;

  const load = async () => {
    const [[e, d], [le, listed]] = await Promise.all([rpc("backup.status"), rpc("identity.list")]);
    // A list that cannot be read counts as none: backups are not called
    // set up on the word of an identity nobody could see.
    setOwnListed(le === undefined && Array.isArray(listed) && listed.some((i) => !!i && typeof i === "object" && (i as Row).privkey === true));
    if (e !== undefined) {
      showToast({ kind: "error", text: msg("settings.backup.error.setup", { error: errorText(e) }) });
      return;
    }
    const r = (d ?? {}) as Row;
    setStatus({ recovery: r.recovery === true, ready: r.ready === true });
  };

  useEffect(() => {
    void load();
  }, []);
  // Leaving the section drops the words with the state.
  const endFlow = () => {
    setFlow({ step: "idle" });
    setTyped([]);
    setError(undefined);
  };

  const setup = async () => {
    setError(undefined);
    const [e, d] = await rpc("backup.setup");
    if (e !== undefined) return setError(t("settings.backup.error.setup", { error: errorText(e) }));
    const r = (d ?? {}) as Row;
    if (r.ready === true) return void load();
    if (r.needWords === true) return setFlow({ step: "enter", purpose: "adopt" });
    if (Array.isArray(r.words)) setFlow({ step: "show", words: r.words.map(String) });
  };

  const check = async () => {
    if (flow.step !== "check") return;
    setBusy("words");
    const pairs = flow.positions.map((p, i) => [p, (typed[i] ?? "").trim().toLowerCase()]);
    const [e] = await rpc("backup.confirm", [pairs]);
    setBusy("");
    if (e !== undefined) return setError(t("settings.backup.error.wordsWrong"));
    endFlow();
    await load();
  };

  const enterWords = async () => {
    if (flow.step !== "enter") return;
    const phrase = wordsOf(typed[0] ?? "").join(" ");
    if (flow.purpose === "adopt") {
      setBusy("words");
      const [e] = await rpc("backup.words", [phrase]);
      setBusy("");
      if (e !== undefined) return setError(t("settings.backup.error.wordsMismatch"));
      endFlow();
      return void load();
    }
    setBusy("restore");
    clearBars();
    setFilesDone(undefined);
    const { path, from } = flow;
    endFlow();
    const [e, d] = from
      ? await rpc("backup.restoreFrom", [from.uid, from.hid, from.hash, phrase])
      : await rpc("backup.restore", [path, phrase]);
    setBusy("");
    if (e !== undefined) return showToast({ kind: "error", text: msg("settings.backup.error.restore", { error: errorText(e) }) });
    setRestored((d ?? {}) as Row);
    setReload((n) => n + 1);
    void load();
  };

  const toFile = async () => {
    let path: unknown;
    try {
      path = await invoke("backup_pick_save", { name: backupFileName() });
    } catch (e) {
      return showToast({ kind: "error", text: msg("settings.backup.error.backup", { error: errorText(e) }) });
    }
    if (typeof path !== "string" || !path) return;
    setBusy("export");
    clearBars();
    const [e] = await rpc("backup.export", [path]);
    setBusy("");
    if (e !== undefined) return showToast({ kind: "error", text: msg("settings.backup.error.backup", { error: errorText(e) }) });
    showToast({ kind: "success", text: msg("settings.backup.toast.toFile", { path }) });
  };

  const fromFile = async () => {
    let path: unknown;
    try {
      path = await invoke("backup_pick_open");
    } catch (e) {
      return showToast({ kind: "error", text: msg("settings.backup.error.restore", { error: errorText(e) }) });
    }
    if (typeof path !== "string" || !path) return;
    setRestored(undefined);
    setTyped([]);
    setError(undefined);
    setFlow({ step: "enter", purpose: "restore", path });
  };

  const toContact = async (lender: RemoteBackup) => {
    if (!me) return;
    setBusy("upload");
    setSendingTo(lender.name);
    clearBars();
    const [e] = await rpc("backup.exportTo", [uidBytes(me.uid), lender.uid, lender.hid]);
    setBusy("");
    setReload((n) => n + 1);
    if (e !== undefined) return showToast({ kind: "error", text: msg("settings.backup.error.backup", { error: errorText(e) }) });
    showToast({ kind: "success", text: msg("settings.backup.toast.toContact", { name: lender.name }) });
  };

  const fromContact = (backup: RemoteBackup) => {
    setRestored(undefined);
    setTyped([]);
    setError(undefined);
    setFlow({ step: "enter", purpose: "restore", from: backup });
  };

  // What the person must read or type next comes into view as it appears
  // (it may open below the part of Settings shown), its field ready.
  const next = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = next.current;
    if (!el) return;
    el.scrollIntoView({ block: "nearest" });
    el.querySelector<HTMLElement>("input, textarea")?.focus({ preventScroll: true });
  }, [flow.step]);

  const count = wordsOf(typed[0] ?? "").length;
  // A restore's bar shows its phase while it runs: once the outcome says
  // what came back, the outcome speaks for it; a phase with nothing in it
  // has no bar, which would show full with nothing restored.
  const shownBars = Object.entries(bars).filter(([, p]) => {
    if (p.op !== "restore") return true;
    if (p.total === 0) return false;
    return p.phase === "files" ? filesDone === undefined : restored === undefined;
  });

  return (
    <div class="card-body stack" data-testid="settings-backup" data-ready={status ? String(status.ready) : undefined}>
      <p class="text-muted">{t("settings.backup.intro")}</p>
      {!status ? (
        <SkeletonList rows={1} />
      ) : flow.step === "show" ? (
        <div ref={next as preact.Ref<HTMLDivElement>} class="stack backup-flow" data-testid="backup-words-shown">
          <p>{t("settings.backup.showWords.intro")}</p>
          <ol class="recovery-words" data-testid="backup-words">
            {flow.words.map((w) => (
              <li>{w}</li>
            ))}
          </ol>
          <div class="row">
            <button type="button" class="btn" data-testid="backup-cancel" onClick={endFlow}>
              {t("common.cancel")}
            </button>
            <span class="spacer" />
            <button type="button" class="btn btn-primary" data-testid="backup-words-done"
              onClick={() => setFlow({ step: "check", words: flow.words, positions: pickPositions(flow.words.length) })}>
              {t("settings.backup.showWords.done")}
            </button>
          </div>
        </div>
      ) : flow.step === "check" ? (
        <form ref={next as preact.Ref<HTMLFormElement>} class="stack backup-flow" data-testid="backup-check" onSubmit={(e) => (e.preventDefault(), void check())}>
          <p>{t("settings.backup.checkWords.introSome")}</p>
          <div class="word-checks">
            {flow.positions.map((p, i) => (
              <label class="field" for={`backup-word-${p}`}>
                <span class="field-label">{t("settings.backup.checkWords.word", { n: p + 1 })}</span>
                <input id={`backup-word-${p}`} class="input" data-testid={`backup-word-${p}`} data-position={p} autocomplete="off" spellcheck={false}
                  value={typed[i] ?? ""} onInput={(e) => {
                    const next = [...typed];
                    next[i] = (e.target as HTMLInputElement).value;
                    setTyped(next);
                  }} />
              </label>
            ))}
          </div>
          {error && <p class="field-error" role="alert" data-testid="backup-error">{error}</p>}
          <div class="row">
            <button type="button" class="btn btn-ghost" data-testid="backup-show-again" onClick={() => (setTyped([]), setError(undefined), setFlow({ step: "show", words: flow.words }))}>
              {t("settings.backup.checkWords.showAgain")}
            </button>
            <span class="spacer" />
            <button type="submit" class="btn btn-primary" data-testid="backup-check-submit" disabled={busy !== "" || flow.positions.some((_, i) => !(typed[i] ?? "").trim())}>
              {busy === "words" && <Spinner />}
              {t("settings.backup.checkWords.confirm")}
            </button>
          </div>
        </form>
      ) : flow.step === "enter" ? (
        <form ref={next as preact.Ref<HTMLFormElement>} class="stack backup-flow" data-testid="backup-enter" data-purpose={flow.purpose} onSubmit={(e) => (e.preventDefault(), void enterWords())}>
          <p>{flow.purpose === "adopt" ? t("settings.backup.enterWords.adoptIntro") : t("settings.backup.enterWords.restoreIntro")}</p>
          {flow.purpose === "restore" && noIdentity && (
            <p class="banner banner-warning" role="note" data-testid="backup-restore-no-identity">
              <Icon name="alert" />
              <span class="banner-text">{t("settings.backup.enterWords.restoreNoIdentity")}</span>
            </p>
          )}
          <textarea class="textarea" rows={3} data-testid="backup-phrase" autocomplete="off" spellcheck={false}
            placeholder={t("settings.backup.enterWords.placeholder")} value={typed[0] ?? ""}
            onInput={(e) => setTyped([(e.target as HTMLTextAreaElement).value])} />
          <span class="text-sm text-muted" data-testid="backup-phrase-count">{t("settings.backup.enterWords.count", { count })}</span>
          {error && <p class="field-error" role="alert" data-testid="backup-error">{error}</p>}
          <div class="row">
            <button type="button" class="btn" data-testid="backup-cancel" onClick={endFlow}>
              {t("common.cancel")}
            </button>
            <span class="spacer" />
            <button type="submit" class="btn btn-primary" data-testid="backup-phrase-submit" disabled={count !== 12 || busy !== ""}>
              {flow.purpose === "adopt" ? t("settings.backup.enterWords.continue") : t("settings.backup.enterWords.restore")}
            </button>
          </div>
        </form>
      ) : (
        <div class="stack">
          {noIdentity && (
            <p class="banner banner-info" role="note" data-testid="backup-no-identity">
              <Icon name="info" />
              <span class="banner-text">{t("settings.backup.noIdentity")}</span>
            </p>
          )}
          <div class="row wrap">
            {status.ready && hasIdentity ? (
              <span class="badge badge-success" data-testid="backup-status" data-state="ready">
                <Icon name="check" size="sm" />
                {t("settings.backup.readyBadge")}
              </span>
            ) : noIdentity ? (
              <span class="badge" data-testid="backup-status" data-state="no-identity">{t("settings.backup.noIdentityBadge")}</span>
            ) : (
              <>
                <span class="badge" data-testid="backup-status" data-state="none">{t("settings.backup.noBackupYet")}</span>
                <button type="button" class="btn btn-primary" data-testid="backup-setup" onClick={setup}>
                  {t("settings.backup.setUp")}
                </button>
              </>
            )}
            <span class="spacer" />
            <button type="button" class="btn" data-testid="backup-to-file" disabled={!status.ready || !hasIdentity || busy !== ""} onClick={toFile}>
              {busy === "export" ? <Spinner /> : <Icon name="upload" size="sm" />}
              {t("settings.backup.toFile")}
            </button>
            <button type="button" class="btn" data-testid="backup-from-file" disabled={busy !== ""} onClick={fromFile}>
              {busy === "restore" && <Spinner />}
              {t("settings.backup.restoreFromFile")}
            </button>
          </div>
          {error && <p class="field-error" role="alert" data-testid="backup-error">{error}</p>}
        </div>
      )}

      {shownBars.length > 0 && (
        <div class="stack" data-testid="backup-progress" style={{ gap: "var(--space-2)" }}>
          {shownBars.map(([key, p]) => {
            // Sending and fetching count bytes; the other phases count items.
            const transfer = p.op === "upload" || p.op === "download";
            const restore = p.op === "restore";
            const label = p.op === "upload"
              ? t("settings.backup.progress.sending", { name: sendingTo })
              : p.op === "download"
                ? t("settings.backup.progress.fetching")
                : t(
                  p.phase === "files"
                    ? restore ? "settings.backup.progress.restoreFiles" : "settings.backup.progress.files"
                    : restore ? "settings.backup.progress.restoreDocuments" : "settings.backup.progress.documents",
                  { done: p.done, total: p.total },
                );
            // A phase with nothing to do is complete, not endless.
            const value = transfer ? (p.totalBytes > 0 ? p.bytes / p.totalBytes : 1) : p.total > 0 ? p.done / p.total : 1;
            return (
              <div class="stack" style={{ gap: "var(--space-1)" }} data-testid={`backup-progress-${key.replace(":", "-")}`} data-done={p.done} data-total={p.total}>
                <span class="text-sm">{label}</span>
                <ProgressBar value={value} label={label} />
              </div>
            );
          })}
        </div>
      )}

      {restored && <RestoreOutcomeBanner restored={restored} files={filesDone} />}

      <RemoteBackups ready={status?.ready === true} busy={busy !== "" || flow.step !== "idle"} reload={reload} onExport={toContact} onRestore={fromContact} />
    </div>
  );
}
