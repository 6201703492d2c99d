// An in-page dialog: a scrim, a titled panel, its body and footer. Focus
// moves into it and stays there (Tab wraps), Escape or the close button
// closes it, and focus returns to where it was. The program never shows a
// native alert or confirm.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { t } from "../i18n";
import { useFocusReturn } from "./focus";
import { Icon } from "./Icon";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FIELDS = 'input:not([disabled]):not([type="hidden"]):not([type="file"]), select:not([disabled]), textarea:not([disabled])';

// Where the focus goes in: the field marked for it, else the body's first
// field to type in, else its first control; only what is shown.
function firstControl(root: HTMLElement): HTMLElement | undefined {
  const shown = (selector: string) => Array.from(root.querySelectorAll<HTMLElement>(selector)).find((el) => el.getClientRects().length > 0);
  return shown("[data-autofocus]") ?? shown(`.dialog-body :is(${FIELDS})`) ?? shown(`.dialog-body :is(${FOCUSABLE})`);
}

export interface DialogProps {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  testId?: string;
  // Closing from the scrim or Escape is refused while work is under way.
  busy?: boolean;
}

// The open dialogs, the newest last. Escape is the newest one's alone; one
// that has asked to close is passed over until it renders again (its owner
// kept it open), so a second Escape pressed before it has gone reaches the
// dialog beneath.
// A dialog joins them, and listens for Escape, as it appears, not after
// the next paint: on a busy machine a paint can come long after, and an
// Escape pressed at a dialog already shown would be lost meanwhile.
const open: object[] = [];
const closing = new Set<object>();
const topmost = () => [...open].reverse().find((d) => !closing.has(d));

export function Dialog({ title, onClose, children, footer, testId, busy }: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const me = useRef<object>({}).current;
  useLayoutEffect(() => {
    open.push(me);
    return () => {
      open.splice(open.indexOf(me), 1);
      closing.delete(me);
    };
  }, []);
  useLayoutEffect(() => void closing.delete(me));
  const close = () => {
    closing.add(me);
    onClose();
  };
  useFocusReturn();
  // Focus moves in as the dialog appears, not after the next paint: a
  // later move would take the caret from a field already clicked or typed
  // into (on a busy machine effects can run after the first keys). A body
  // whose fields come later (a form waiting for its schema) gives its first
  // field the focus when it appears, unless the person has moved it.
  useLayoutEffect(() => {
    const root = panel.current;
    if (!root) return;
    const field = firstControl(root);
    (field ?? root).focus();
    if (field) return;
    const observer = new MutationObserver(() => {
      if (document.activeElement !== root) return observer.disconnect();
      const late = firstControl(root);
      if (!late) return;
      observer.disconnect();
      late.focus();
    });
    observer.observe(root, { childList: true, subtree: true });
    return () => observer.disconnect();
  }, []);

  // Escape closes from anywhere on the page (a toast may hold the focus).
  // It reads the dialog as last rendered: a listener renewed in an effect
  // would still see the work under way for a moment after its outcome
  // shows, and swallow the Escape.
  const onEscapeNow = useRef(() => {});
  onEscapeNow.current = () => {
    if (!busy) close();
  };
  useLayoutEffect(() => {
    const onEscape = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || topmost() !== me) return;
      e.preventDefault();
      onEscapeNow.current();
    };
    document.addEventListener("keydown", onEscape);
    return () => document.removeEventListener("keydown", onEscape);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Tab" && panel.current) {
      const items = Array.from(panel.current.querySelectorAll<HTMLElement>(FOCUSABLE));
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    }
  };

  return (
    <div class="dialog-scrim" onMouseDown={(e) => {
        if (e.target === e.currentTarget && !busy) close();
      }}>
      <div class="dialog" role="dialog" aria-modal="true" aria-label={title} data-testid={testId} ref={panel} tabIndex={-1} onKeyDown={onKeyDown}>
        <div class="dialog-header">
          <h2 class="dialog-title">{title}</h2>
          <button type="button" class="icon-btn" data-testid="dialog-close" aria-label={t("common.close")} title={t("common.close")} disabled={busy} onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
        <div class="dialog-body">{children}</div>
        {footer && <div class="dialog-footer">{footer}</div>}
      </div>
    </div>
  );
}
