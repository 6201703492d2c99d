// The gatekeeper: whether its daemon answers, the permissions it keeps
// (each can be revoked after an in-page confirmation) and its recordings
// with their summaries.
import { useEffect, useState } from "preact/hooks";
import { rpc, rpcOr } from "../app/rpc";
import { t } from "../i18n";
import { Icon } from "../ui/Icon";
import { EmptyState, SkeletonList } from "../ui/parts";
import { errorText } from "../ui/toast";
import "./settings/settings.css";

type Row = Record<string, unknown>;
const text = (v: unknown) => (typeof v === "string" ? v : "");
const num = (v: unknown) => (typeof v === "number" ? v : 0);

function Summary({ name }: { name: string }) {
  const [summary, setSummary] = useState<Row | undefined>();
  useEffect(() => {
    rpcOr("gate.records.summary", [name], "gate.rpcError.records").then((r) => setSummary((r?.data ?? {}) as Row));
  }, [name]);
  if (!summary) return <span class="list-item-meta">…</span>;
  return (
    <span class="list-item-meta" data-testid={`gate-summary-${name}`}>
      {t("gate.summary.events", { count: num(summary.events) })} · {t("gate.summary.programs", { count: num(summary.programs) })} ·{" "}
      {t("gate.summary.questions", { count: num(summary.questions_after_baseline) })}
    </span>
  );
}

// The backend's text when nothing listens at the gatekeeper's socket.
const NOT_REACHABLE = "gatekeeper daemon not reachable";

// What went wrong, for whoever looks into it: the text the backend gave,
// without its advice to run a command this program does not provide.
function detailsOf(error: string): string {
  return error.replace(/\.?\s*Start it with:.*$/s, "");
}

export function GatePage() {
  const [ping, setPing] = useState<{ ok: boolean; version?: string; error?: string } | undefined>();
  const [rules, setRules] = useState<Row[] | undefined>();
  const [records, setRecords] = useState<string[] | undefined>();
  const [confirming, setConfirming] = useState<number | undefined>();
  const [shown, setShown] = useState<string | undefined>();

  const load = async () => {
    const [e, d] = await rpc("gate.ping");
    if (e !== undefined) {
      setPing({ ok: false, error: errorText(e) });
      setRules([]);
      setRecords([]);
      return;
    }
    setPing({ ok: true, version: text((d as Row | undefined)?.version) });
    const [r, rec] = await Promise.all([rpcOr("gate.rules.list", [], "gate.rpcError.rules"), rpcOr("gate.records.list", [], "gate.rpcError.records")]);
    setRules(Array.isArray(r?.data) ? (r.data as Row[]) : []);
    setRecords(Array.isArray(rec?.data) ? (rec.data as unknown[]).filter((n): n is string => typeof n === "string") : []);
  };
  useEffect(() => void load(), []);

  const notRunning = !!ping?.error?.startsWith(NOT_REACHABLE);

  const revoke = async (rule: Row) => {
    setConfirming(undefined);
    if (await rpcOr("gate.rules.revoke", [{ subject: rule.subject, resource: rule.resource }], "gate.rpcError.revoke")) await load();
  };

  return (
    <div class="page" data-testid="gate">
      <header class="page-header">
        <h1>{t("gate.title")}</h1>
        <p class="text-muted">{t("action.nav.gate.description")}</p>
      </header>

      {!ping ? (
        <SkeletonList rows={1} />
      ) : ping.ok ? (
        <div class="banner banner-info" role="status" data-testid="gate-ping" data-running="true">
          <Icon name="shield" />
          <span class="banner-text">
            {t("gate.daemonRunning")}
            {ping.version && <span class="text-muted"> {t("gate.version", { version: ping.version })}</span>}
          </span>
          <button type="button" class="btn btn-sm" data-testid="gate-refresh" onClick={() => void load()}>
            {t("common.retry")}
          </button>
        </div>
      ) : (
        <div class="card gate-down" role="status" data-testid="gate-ping" data-running="false">
          <div class="card-body stack">
            <div class="row">
              <Icon name="unplugged" />
              <strong>{notRunning ? t("gate.daemonNotRunning") : t("gate.notAnswering.title")}</strong>
            </div>
            <p data-testid="gate-down-text">{notRunning ? t("gate.notRunning.explain") : t("gate.notAnswering.explain")}</p>
            <div class="row">
              <button type="button" class="btn btn-sm" data-testid="gate-refresh" onClick={() => void load()}>
                {t("common.retry")}
              </button>
            </div>
            {ping.error && (
              <details class="gate-details">
                <summary>{t("gate.details")}</summary>
                <code data-testid="gate-ping-error">{detailsOf(ping.error)}</code>
              </details>
            )}
          </div>
        </div>
      )}

      {ping?.ok && (
        <>
          <section class="stack" style={{ gap: "var(--space-2)" }}>
            <h3 class="section-title">
              {t("gate.rules.title")}
              {rules && rules.length > 0 && <span class="text-muted"> · {t("gate.rules.grants", { count: rules.length })}</span>}
            </h3>
            <div class="card" data-testid="gate-rules">
              {!rules ? (
                <SkeletonList rows={2} />
              ) : rules.length === 0 ? (
                <EmptyState icon="shield" title={t("gate.rules.empty")} testId="gate-rules-empty" />
              ) : (
                <ul class="list">
                  {rules.map((rule, i) => (
                    <li class="list-item" data-testid={`gate-rule-${i}`}>
                      <span class="list-item-main">
                        <span class="list-item-title">{text(rule.resource)}</span>
                        <span class="list-item-meta">{text(rule.subject)}</span>
                      </span>
                      <span class={`badge ${rule.verdict === "allow" ? "badge-success" : "badge-danger"}`}>{text(rule.verdict)}</span>
                      {confirming === i ? (
                        <span class="confirm-inline">
                          <span class="text-sm">{t("gate.revoke.message")}</span>
                          <button type="button" class="btn btn-sm" data-testid={`gate-revoke-cancel-${i}`} onClick={() => setConfirming(undefined)}>
                            {t("common.cancel")}
                          </button>
                          <button type="button" class="btn btn-sm btn-danger" data-testid={`gate-revoke-confirm-${i}`} onClick={() => revoke(rule)}>
                            {t("gate.revoke.confirm")}
                          </button>
                        </span>
                      ) : (
                        <button type="button" class="btn btn-sm btn-ghost" data-testid={`gate-revoke-${i}`} onClick={() => setConfirming(i)}>
                          {t("gate.rules.revoke")}
                        </button>
                      )}
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </section>

          <section class="stack" style={{ gap: "var(--space-2)" }}>
            <h3 class="section-title">{t("gate.records.title")}</h3>
            <div class="card" data-testid="gate-records">
              {!records ? (
                <SkeletonList rows={2} />
              ) : records.length === 0 ? (
                <EmptyState icon="info" title={t("gate.records.empty")} testId="gate-records-empty" />
              ) : (
                <ul class="list">
                  {records.map((name) => (
                    <li>
                      <button type="button" class="list-item" data-testid={`gate-record-${name}`} aria-expanded={shown === name} onClick={() => setShown(shown === name ? undefined : name)}>
                        <span class="list-item-main">
                          <span class="list-item-title">{name}</span>
                          {shown === name && <Summary name={name} />}
                        </span>
                        <Icon name={shown === name ? "chevronDown" : "chevronRight"} size="sm" />
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          </section>
        </>
      )}
    </div>
  );
}
