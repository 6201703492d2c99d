// The developer's view of the app map built from the UI source: counts, a
// filter with its switches, and the states as a tree from the shell and the
// views, each state's actions below it.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../i18n";
import { Icon } from "../../ui/Icon";
import { Spinner } from "../../ui/parts";
import { errorText } from "../../ui/toast";
import { actionShown, type AppMapData, mapCounts, type MapFilter, mapTree, type TreeNode, where } from "./app_map";

export function AppMapSection() {
  const [map, setMap] = useState<AppMapData | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [filter, setFilter] = useState<MapFilter>({ text: "", onlyWithoutId: false, hidePerItem: false, hideConditional: false });
  const [expandAll, setExpandAll] = useState(false);
  const [open, setOpen] = useState<Set<string>>(new Set(["shell"]));

  useEffect(() => {
    fetch("/app-map.json")
      .then(async (r) => {
        if (!r.ok) throw new Error(`HTTP ${r.status}`);
        setMap((await r.json()) as AppMapData);
      })
      .catch((e) => setError(errorText(e)));
  }, []);

  if (error) return <p class="field-error" data-testid="app-map-error">{t("settings.appMap.error", { error })}</p>;
  if (!map) return <p class="row text-muted" data-testid="app-map-loading"><Spinner /> {t("settings.appMap.loading")}</p>;

  const counts = mapCounts(map);
  const byId = new Map(map.states.map((s) => [s.id, s]));
  const toggle = (id: string) => setOpen((o) => {
    const n = new Set(o);
    if (!n.delete(id)) n.add(id);
    return n;
  });
  const swtch = (key: keyof Omit<MapFilter, "text">, label: string) => (
    <label class="check">
      <input type="checkbox" data-testid={`app-map-${key}`} checked={filter[key]} onChange={(e) => setFilter({ ...filter, [key]: (e.target as HTMLInputElement).checked })} />
      {label}
    </label>
  );

  const renderNode = (n: TreeNode) => {
    if (n.link) {
      return (
        <li class="app-map-link">
          <a href={`#map-${n.id}`} data-testid={`app-map-link-${n.id}`}>→ {n.id}</a>
        </li>
      );
    }
    const s = byId.get(n.id)!;
    const shown = s.actions.filter((a) => actionShown(a, filter));
    const expanded = expandAll || open.has(n.id);
    return (
      <li id={`map-${n.id}`} data-testid={`app-map-state-${n.id}`} data-unreached={String(n.unreached)}>
        <button type="button" class="app-map-state" aria-expanded={expanded} data-testid={`app-map-toggle-${n.id}`} onClick={() => toggle(n.id)}>
          <Icon name={expanded ? "chevronDown" : "chevronRight"} size="sm" />
          <strong>{n.id}</strong>
          <span class="text-muted text-sm">{s.root}</span>
          <span class="badge">{shown.length}</span>
          {n.unreached && <span class="badge badge-warning">{t("settings.appMap.unreached")}</span>}
        </button>
        {expanded && shown.length > 0 && (
          <ul class="app-map-actions">
            {shown.map((a) => (
              <li class="text-sm">
                <code>{a.id ?? "—"}</code> <span class="text-muted">{a.element}{a.label ? ` “${a.label}”` : ""} · {a.presence} · {where(a)}</span>
              </li>
            ))}
          </ul>
        )}
        {n.children.length > 0 && <ul class="app-map-tree">{n.children.map(renderNode)}</ul>}
      </li>
    );
  };

  return (
    <div class="stack" data-testid="app-map">
      <p class="text-sm" data-testid="app-map-counts" data-states={counts.states} data-actions={counts.actions} data-without-id={counts.withoutId}>
        {t("settings.appMap.counts", { states: counts.states, actions: counts.actions, withoutId: counts.withoutId })}
      </p>
      <input class="input" type="search" data-testid="app-map-filter" placeholder={t("settings.appMap.filter")} aria-label={t("settings.appMap.filter")} value={filter.text}
        onInput={(e) => setFilter({ ...filter, text: (e.target as HTMLInputElement).value })} />
      <div class="row wrap">
        {swtch("onlyWithoutId", t("settings.appMap.onlyWithoutId"))}
        {swtch("hidePerItem", t("settings.appMap.hidePerItem"))}
        {swtch("hideConditional", t("settings.appMap.hideConditional"))}
        <label class="check">
          <input type="checkbox" data-testid="app-map-expandAll" checked={expandAll} onChange={(e) => setExpandAll((e.target as HTMLInputElement).checked)} />
          {t("settings.appMap.expandAll")}
        </label>
      </div>
      <ul class="app-map-tree root">{mapTree(map).map(renderNode)}</ul>
    </div>
  );
}
