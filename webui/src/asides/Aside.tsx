// A side panel over the right edge of the content: titled, closed with its
// button or Escape.
import type { ComponentChildren } from "preact";
import { useLayoutEffect } from "preact/hooks";
import { closeAside } from "../app/navigation";
import { t } from "../i18n";
import { Icon } from "../ui/Icon";

export function Aside({ title, testId, children, actions }: { title: string; testId: string; children: ComponentChildren; actions?: ComponentChildren }) {
  // Listening from the moment the panel shows, not after the next paint
  // (which a busy machine delays): an Escape meanwhile would be lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Escape inside a dialog closes the dialog only.
      const inDialog = (e.target as Element | null)?.closest?.(".dialog, .dialog-scrim");
      // A dialog that took this Escape (its handler on the document runs
      // first) has closed already.
      if (e.key === "Escape" && !e.defaultPrevented && !inDialog && !document.querySelector(".dialog-scrim")) closeAside();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <aside class="aside" data-testid={testId} aria-label={title}>
      <header class="aside-header">
        <h2 class="aside-title">{title}</h2>
        <span class="spacer" />
        {actions}
        <button type="button" class="icon-btn" data-testid="aside-close" aria-label={t("common.close")} title={t("common.close")} onClick={closeAside}>
          <Icon name="close" />
        </button>
      </header>
      <div class="aside-body">{children}</div>
    </aside>
  );
}
