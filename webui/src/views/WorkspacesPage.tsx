// The workspaces of this identity, newest first and paged, with the
// invitations into workspaces waiting for it; a row opens its detail panel.
import { useEffect, useState } from "preact/hooks";
import { hexOf } from "../bridge/hash";
import { imageUrl } from "../bridge/media";
import { activeIdentity, uidBytes } from "../app/identity";
import { openAside, openModal } from "../app/navigation";
import { list, text, type Row } from "../discussions/data";
import { PendingInvites } from "../discussions/PendingInvites";
import { t } from "../i18n";
import { useAppState } from "../ui/hooks";
import { Icon } from "../ui/Icon";
import { Avatar, EmptyState, SkeletonList } from "../ui/parts";
import { wsMembers } from "../workspaces/data";
import "../workspaces/workspaces.css";

const PAGE = 50;

export function WorkspacesPage() {
  const s = useAppState();
  const me = activeIdentity(s);
  const [rows, setRows] = useState<Row[] | undefined>();
  const [limit, setLimit] = useState(PAGE);
  useEffect(() => {
    if (!me) return;
    let live = true;
    list("workspace.list", [uidBytes(me.uid), { limit }]).then((r) => live && setRows(r));
    return () => void (live = false);
  }, [me?.uid, s.documentsChangedAt, limit]);

  if (!me) return <EmptyState icon="user" title={t("splash.waitingIdentity.title")} text={t("splash.waitingIdentity.hint")} />;
  const current = s.aside === "aside:WorkspaceDetail" ? s.subject : undefined;
  return (
    <div class="page ws-page" data-testid="workspaces-page">
      <header class="ws-page-header">
        <div class="page-header">
          <h1>{t("workspaces.title")}</h1>
          <p class="text-muted">{t("action.nav.workspaces.description")}</p>
        </div>
        <span class="spacer" />
        <button type="button" class="btn btn-primary" data-testid="workspace-new" onClick={() => openModal("modal:WorkspaceComposer")}>
          <Icon name="plus" size="sm" />
          {t("workspaces.create")}
        </button>
      </header>
      <PendingInvites uid={me.uid} changedAt={s.documentsChangedAt} types={["workspace"]} />
      {!rows ? (
        <SkeletonList rows={3} />
      ) : rows.length === 0 ? (
        <EmptyState icon="briefcase" title={t("workspaces.empty")} text={t("action.workspace.create.description")} testId="workspaces-empty">
          <button type="button" class="btn btn-primary" data-testid="workspaces-start" onClick={() => openModal("modal:WorkspaceComposer")}>
            {t("action.workspace.create.label")}
          </button>
        </EmptyState>
      ) : (
        <ul class="list ws-rows card" data-testid="workspace-list">
          {rows.map((w) => {
            const h = hexOf(w.hash)!;
            const name = text(w.name) || t("schema.workspace.label");
            const logo = hexOf((w.avatar as Row | undefined)?.hash);
            return (
              <li>
                <button type="button" class="list-item" aria-current={h === current ? "true" : undefined} data-testid={`workspace-row-${h}`} onClick={() => openAside("aside:WorkspaceDetail", h)}>
                  <Avatar name={name} src={logo ? imageUrl(logo, "square100") : undefined} />
                  <div class="list-item-main">
                    <span class="list-item-title">{name}</span>
                    <span class="list-item-meta">
                      {t("workspaces.memberCount", { count: wsMembers(w).length })}
                      {w.description ? ` · ${text(w.description)}` : ""}
                    </span>
                  </div>
                </button>
              </li>
            );
          })}
          {rows.length >= limit && (
            <li class="disc-more">
              <button type="button" class="btn btn-ghost btn-sm" data-testid="workspace-list-more" onClick={() => setLimit(limit + PAGE)}>
                {t("discussion.list.more")}
              </button>
            </li>
          )}
        </ul>
      )}
    </div>
  );
}
