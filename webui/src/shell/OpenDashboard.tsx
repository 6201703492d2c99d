// The way from Ostrel's start screens and settings to the Quon dashboard,
// where identities are made and Ostrel is approved.
import { openDashboard } from "../bridge/dashboard";
import { t } from "../i18n";
import { Icon } from "../ui/Icon";

export function OpenDashboardButton({ testId, primary, small }: { testId: string; primary?: boolean; small?: boolean }) {
  return (
    <button type="button" class={`btn${primary ? " btn-primary" : ""}${small ? " btn-sm" : ""}`} data-testid={testId} onClick={() => openDashboard()}>
      <Icon name="users" size="sm" />
      {t("dashboard.openButton")}
    </button>
  );
}
