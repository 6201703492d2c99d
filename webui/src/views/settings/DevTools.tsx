// Developer mode's views: the registered type schemas (fields, actions,
// write rules) and the stored documents (a listing by type, then one
// document inspected: its stored and rendered forms, history, signatures
// and temporal rows). Everything shown is the backend's reply as it stands.
import { useEffect, useState } from "preact/hooks";
import { Hash, hexOf } from "../../bridge/hash";
import { rpc } from "../../app/rpc";
import { relativeTime } from "../../app/time";
import { t } from "../../i18n";
import { Icon } from "../../ui/Icon";
import { SkeletonList, Spinner } from "../../ui/parts";
import { errorText } from "../../ui/toast";
import { fieldRows, hashOf, jsonText, temporalTables } from "./dev_tools";

type Row = Record<string, unknown>;
const PAGE = 25;
const short = (hex: string) => `${hex.slice(0, 8)}…${hex.slice(-4)}`;

function useTypes(): [string[] | undefined, Row, string | undefined] {
  const [caps, setCaps] = useState<Row | undefined>();
  const [error, setError] = useState<string | undefined>();
  useEffect(() => {
    rpc("schema.allCapabilities", []).then(([e, d]) => {
      if (e !== undefined) return setError(errorText(e));
      setCaps(d instanceof Map ? Object.fromEntries(d) : ((d ?? {}) as Row));
    });
  }, []);
  return [caps ? Object.keys(caps).sort() : undefined, caps ?? {}, error];
}

function Json({ value, testId }: { value: unknown; testId?: string }) {
  return <pre class="dev-json" data-testid={testId}>{jsonText(value)}</pre>;
}

function Failure({ error, testId }: { error: string; testId: string }) {
  return <p class="field-error" role="alert" data-testid={testId}>{t("settings.dev.error", { error })}</p>;
}

function Schemas({ types, error }: { types: string[] | undefined; error: string | undefined }) {
  const [type, setType] = useState("");
  const [view, setView] = useState<{ schema: Row; caps: Row; rules: unknown } | string | undefined>();
  useEffect(() => {
    if (!type) return setView(undefined);
    setView(undefined);
    Promise.all([rpc("schema.get", [type]), rpc("schema.capabilities", [type]), rpc("schema.writeRules", [type])]).then(([s, c, r]) => {
      const failed = [s, c, r].find(([e]) => e !== undefined);
      if (failed) return setView(errorText(failed[0]));
      setView({ schema: (s[1] ?? {}) as Row, caps: (c[1] ?? {}) as Row, rules: r[1] });
    });
  }, [type]);

  if (error) return <Failure error={error} testId="dev-schemas-error" />;
  if (!types) return <SkeletonList rows={1} />;
  const actions = typeof view === "object" && Array.isArray(view.caps.actions) ? (view.caps.actions as Row[]) : [];
  return (
    <div class="stack" data-testid="dev-schemas" data-types={types.length}>
      <label class="field dev-inline">
        <span class="field-label">{t("settings.dev.schemas.type")}</span>
        <select class="select" data-testid="dev-schema-type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
          <option value="">{t("settings.dev.schemas.choose")}</option>
          {types.map((ty) => (
            <option value={ty}>{ty}</option>
          ))}
        </select>
      </label>
      {type && view === undefined && <SkeletonList rows={2} />}
      {typeof view === "string" && <Failure error={view} testId="dev-schema-error" />}
      {typeof view === "object" && (
        <div class="stack" data-testid="dev-schema" data-type={type}>
          <h5 class="dev-subtitle">{t("settings.dev.schemas.fields")}</h5>
          <table class="dev-table" data-testid="dev-schema-fields">
            <tbody>
              {fieldRows(view.schema.fields).map((f) => (
                <tr data-path={f.path}>
                  <td style={{ paddingLeft: `calc(var(--space-2) + ${f.depth} * var(--space-4))` }}>
                    <code>{f.path.slice(f.path.lastIndexOf(".") + 1)}</code>
                  </td>
                  <td>
                    <span class="badge">{f.type}</span>
                    {f.required && <span class="badge badge-warning">{t("settings.dev.schemas.required")}</span>}
                  </td>
                  <td class="text-muted text-sm">{f.refDoc ? `→ ${f.refDoc}` : f.values ? f.values.join(" | ") : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <h5 class="dev-subtitle">{t("settings.dev.schemas.actions")}</h5>
          <div class="row wrap" data-testid="dev-schema-actions">
            {actions.length === 0 ? <span class="text-muted text-sm">—</span> : actions.map((a) => (
              <span class={`badge${a.category === "danger" ? " badge-danger" : ""}`} title={typeof a.category === "string" ? a.category : undefined}>{String(a.key)}</span>
            ))}
          </div>
          <h5 class="dev-subtitle">{t("schemaForm.writeRules.label")}</h5>
          <Json value={view.rules} testId="dev-schema-rules" />
        </div>
      )}
    </div>
  );
}

function Inspect({ hash, caps, onClose }: { hash: Hash; caps: Row; onClose: () => void }) {
  const [doc, setDoc] = useState<Row | string | undefined>();
  const [verified, setVerified] = useState<"checking" | boolean | string | undefined>();
  const [temporal, setTemporal] = useState<Record<string, unknown>>({});
  useEffect(() => {
    setDoc(undefined);
    setVerified(undefined);
    setTemporal({});
    rpc("debug.document.inspect", [hash, 20]).then(([e, d]) => {
      if (e !== undefined) return setDoc(errorText(e));
      const found = (d ?? {}) as Row;
      setDoc(found);
      const type = typeof found.type === "string" ? found.type : "";
      for (const table of temporalTables(caps[type])) {
        rpc("schema.temporal", [table, hash]).then(([te, rows]) => setTemporal((t0) => ({ ...t0, [table]: te === undefined ? rows : { error: errorText(te) } })));
      }
    });
  }, [hash.hex]);

  const verify = async () => {
    setVerified("checking");
    const [e, d] = await rpc("debug.document.verify", [hash]);
    setVerified(e !== undefined ? errorText(e) : (d as Row | undefined)?.valid === true);
  };

  if (doc === undefined) return <SkeletonList rows={3} />;
  const header = (
    <div class="row">
      <code class="dev-hash" title={hash.hex}>{hash.hex}</code>
      <span class="spacer" />
      <button type="button" class="icon-btn" data-testid="dev-inspect-close" aria-label={t("common.close")} title={t("common.close")} onClick={onClose}>
        <Icon name="close" size="sm" />
      </button>
    </div>
  );
  if (typeof doc === "string") return <div class="dev-inspect stack">{header}<Failure error={doc} testId="dev-inspect-error" /></div>;
  const versions = (doc.versions ?? undefined) as Row | undefined;
  const edits = Array.isArray(versions?.edits) ? (versions!.edits as Row[]) : [];
  const owner = hexOf(doc.owner);
  return (
    <div class="dev-inspect stack" data-testid="dev-inspect" data-hash={hash.hex}>
      {header}
      <dl class="dev-facts">
        <dt>{t("settings.dev.schemas.type")}</dt>
        <dd data-testid="dev-inspect-type">{typeof doc.type === "string" ? doc.type : "—"}</dd>
        <dt>{t("settings.dev.inspect.owner")}</dt>
        <dd><code>{owner ? short(owner) : "—"}</code></dd>
        <dt>{t("settings.dev.inspect.created")}</dt>
        <dd>{typeof doc.created === "number" && doc.created > 0 ? relativeTime(doc.created) : "—"}</dd>
        <dt>{t("settings.dev.inspect.updated")}</dt>
        <dd>{typeof doc.updated === "number" && doc.updated > 0 ? relativeTime(doc.updated) : "—"}</dd>
        <dt>{t("settings.dev.inspect.history")}</dt>
        <dd data-testid="dev-inspect-edits">{t("settings.dev.inspect.edits", { count: typeof versions?.editCount === "number" ? versions.editCount : 0 })}</dd>
      </dl>
      <div class="row wrap">
        <button type="button" class="btn btn-sm" data-testid="dev-verify" disabled={verified === "checking"} onClick={verify}>
          {verified === "checking" && <Spinner />}
          {t("settings.dev.inspect.verify")}
        </button>
        {typeof verified === "boolean" && (
          <span class={`badge ${verified ? "badge-success" : "badge-danger"}`} data-testid="dev-verified" data-valid={String(verified)}>
            <Icon name={verified ? "check" : "alert"} size="sm" />
            {t(verified ? "settings.dev.inspect.valid" : "settings.dev.inspect.invalid")}
          </span>
        )}
        {typeof verified === "string" && verified !== "checking" && <Failure error={verified} testId="dev-verify-error" />}
      </div>
      <h5 class="dev-subtitle">{t("settings.dev.inspect.raw")}</h5>
      <Json value={doc.raw} testId="dev-inspect-raw" />
      <h5 class="dev-subtitle">{t("settings.dev.inspect.rendered")}</h5>
      <Json value={doc.rendered} testId="dev-inspect-rendered" />
      {Object.entries(temporal).map(([table, rows]) => (
        <>
          <h5 class="dev-subtitle">{t("settings.dev.inspect.temporal", { table })}</h5>
          <Json value={rows} testId={`dev-temporal-${table}`} />
        </>
      ))}
      {edits.length > 0 && (
        <>
          <h5 class="dev-subtitle">{t("settings.dev.inspect.history")}</h5>
          <ol class="dev-edits" data-testid="dev-inspect-history">
            {edits.map((edit) => (
              <li>
                <details>
                  <summary>
                    <code>{short(hexOf(edit.hash) ?? "")}</code>
                    <span class="text-muted text-sm">{typeof edit.updatedAt === "number" ? relativeTime(edit.updatedAt) : ""}</span>
                  </summary>
                  <Json value={edit} />
                </details>
              </li>
            ))}
          </ol>
        </>
      )}
    </div>
  );
}

function Documents({ types, caps }: { types: string[]; caps: Row }) {
  const [type, setType] = useState("");
  const [items, setItems] = useState<Row[] | string | undefined>();
  const [more, setMore] = useState(false);
  const [open, setOpen] = useState<Hash | undefined>();
  const [typed, setTyped] = useState("");
  const [typedBad, setTypedBad] = useState(false);

  const page = async (skip: number) => {
    const [e, d] = await rpc("debug.ds.list", [type || null, { limit: PAGE, skip }]);
    if (e !== undefined) return setItems(errorText(e));
    const r = (d ?? {}) as Row;
    const got = Array.isArray(r.items) ? (r.items as Row[]) : [];
    setItems((before) => (skip > 0 && Array.isArray(before) ? [...before, ...got] : got));
    setMore(r.more === true);
  };
  useEffect(() => {
    setItems(undefined);
    void page(0);
  }, [type]);

  const openTyped = () => {
    const h = hashOf(typed);
    setTypedBad(!h);
    if (h) setOpen(h);
  };

  return (
    <div class="stack" data-testid="dev-documents">
      <div class="row wrap dev-toolbar">
        <label class="field dev-inline">
          <span class="field-label">{t("settings.dev.schemas.type")}</span>
          <select class="select" data-testid="dev-documents-type" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
            <option value="">{t("settings.dev.documents.allTypes")}</option>
            {types.map((ty) => (
              <option value={ty}>{ty}</option>
            ))}
          </select>
        </label>
        <form class="row dev-open" onSubmit={(e) => (e.preventDefault(), openTyped())}>
          <input class="input" data-testid="dev-hash" spellcheck={false} autocomplete="off" aria-label={t("settings.dev.documents.byHash")}
            placeholder={t("settings.dev.documents.byHash")} value={typed} aria-invalid={typedBad}
            onInput={(e) => (setTyped((e.target as HTMLInputElement).value), setTypedBad(false))} />
          <button type="submit" class="btn" data-testid="dev-hash-open">{t("settings.dev.documents.open")}</button>
        </form>
      </div>
      {typedBad && <p class="field-error" role="alert" data-testid="dev-hash-error">{t("settings.dev.documents.hashInvalid")}</p>}
      {open && <Inspect hash={open} caps={caps} onClose={() => setOpen(undefined)} />}
      {items === undefined ? (
        <SkeletonList rows={3} />
      ) : typeof items === "string" ? (
        <Failure error={items} testId="dev-documents-error" />
      ) : items.length === 0 ? (
        <p class="text-sm text-muted" data-testid="dev-documents-empty">{t("settings.dev.documents.empty")}</p>
      ) : (
        <ul class="list dev-list" data-testid="dev-documents-list" data-count={items.length}>
          {items.map((item) => {
            const hex = hexOf(item.hash) ?? "";
            const d = (item.doc ?? {}) as Row;
            const title = [d.name, d.title, d.alias, d.comment].find((v) => typeof v === "string" && v) as string | undefined;
            const children = Array.isArray(item.children) ? (item.children as Row[]) : [];
            return (
              <li>
                <button type="button" class={`list-item${open?.hex === hex ? " selected" : ""}`} data-testid={`dev-doc-${hex}`} onClick={() => setOpen(Hash.fromHex(hex))}>
                  <span class="badge">{typeof d._type === "string" ? d._type : "?"}</span>
                  <span class="list-item-main">
                    <span class="list-item-title">{title ?? <code>{short(hex)}</code>}</span>
                    {(title || children.length > 0) && (
                      <span class="list-item-meta">
                        {[title ? short(hex) : "", ...children.map((c) => `${String(c.type)} ×${Number(c.count) || 0}`)].filter(Boolean).join(" · ")}
                      </span>
                    )}
                  </span>
                  <Icon name="chevronRight" size="sm" />
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {more && Array.isArray(items) && (
        <button type="button" class="btn btn-ghost" data-testid="dev-documents-more" onClick={() => page(items.length)}>
          {t("settings.dev.documents.more")}
        </button>
      )}
    </div>
  );
}

export function DevToolsSections() {
  const [types, caps, error] = useTypes();
  return (
    <>
      <div class="card-body stack" data-testid="dev-schemas-section">
        <h4 class="section-title">{t("settings.dev.schemas.title")}</h4>
        <Schemas types={types} error={error} />
      </div>
      <div class="card-body stack dev-divided" data-testid="dev-documents-section">
        <h4 class="section-title">{t("settings.dev.documents.title")}</h4>
        {error ? <Failure error={error} testId="dev-documents-types-error" /> : types ? <Documents types={types} caps={caps} /> : <SkeletonList rows={2} />}
      </div>
    </>
  );
}
