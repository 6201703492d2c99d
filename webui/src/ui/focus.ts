// Focus for what opens over the page (dialogs, viewers): it goes back to
// what opened them when they close.
import { useLayoutEffect } from "preact/hooks";

// The element that had the focus, or, when it was drawn anew while the
// dialog was open (a list read again), the one now bearing its test id.
function successor(before: HTMLElement, testId: string | null): HTMLElement | null {
  if (before.isConnected) return before;
  if (!testId) return null;
  return document.querySelector<HTMLElement>(`[data-testid="${CSS.escape(testId)}"]`);
}

// Call first in the component, before anything moves the focus in: the
// focus as it stands when the component appears is given back when it goes.
export function useFocusReturn(): void {
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    if (!before || before === document.body) return;
    const testId = before.getAttribute("data-testid");
    return () => successor(before, testId)?.focus?.();
  }, []);
}
