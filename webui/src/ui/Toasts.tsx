// The toast stack in the page's corner, announced to screen readers.
import { useState } from "preact/hooks";
import { t } from "../i18n";
import { useLocale, useToasts } from "./hooks";
import { Icon } from "./Icon";
import { dismissToast, shown, type Toast } from "./toast";

function ToastItem({ toast }: { toast: Toast }) {
  const [open, setOpen] = useState(false);
  const title = toast.title !== undefined ? shown(toast.title) : toast.kind === "error" ? t("toast.error.title") : undefined;
  return (
    <div class={`toast toast-${toast.kind}`} role={toast.kind === "error" ? "alert" : "status"} data-testid={`toast-${toast.kind}`}>
      <div class="toast-main">
        {title && <div class="toast-title">{title}</div>}
        <div class="toast-text">{shown(toast.text)}</div>
        {open && toast.details && (
          <pre class="toast-details" aria-label={t(toast.kind === "error" ? "toast.details.errorTitle" : "toast.details.title")}>
            {toast.details}
          </pre>
        )}
      </div>
      <div class="toast-actions">
        {toast.details && !open && (
          <button type="button" class="btn btn-ghost btn-sm" data-testid="toast-details" onClick={() => setOpen(true)}>
            {t("toast.detailsButton")}
          </button>
        )}
        <button type="button" class="icon-btn" data-testid="toast-dismiss" aria-label={t("toast.dismiss")} title={t("toast.dismiss")} onClick={() => dismissToast(toast.id)}>
          <Icon name="close" size="sm" />
        </button>
      </div>
    </div>
  );
}

export function Toasts() {
  const toasts = useToasts();
  // Toasts raised from catalogue messages show in the language chosen since.
  useLocale();
  return (
    <div class="toasts" aria-live="polite">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} />
      ))}
    </div>
  );
}
