// A view whose screen is not in this build yet: an empty state with the
// view's name.
import { t } from "../i18n";
import { EmptyState } from "../ui/parts";
import type { ViewEntry } from "../app/navigation";

export function NoView({ view }: { view: ViewEntry | undefined }) {
  return (
    <div class="page" data-testid="no-view">
      <EmptyState icon={view?.icon ?? "info"} title={view ? t(`action.nav.${view.nav}.label`) : t("common.unknown")} text={t("app.noView")} />
    </div>
  );
}
