// Subscriptions the components share: the app store, the language, the
// theme and the toasts. Each re-renders its component on change.
import { useEffect, useState } from "preact/hooks";
import { store } from "../bridge/boot";
import type { AppState } from "../bridge/store";
import { i18n } from "../i18n";
import { subscribeTheme, themeChoice, type ThemeChoice } from "./theme";
import { currentToasts, subscribeToasts, type Toast } from "./toast";

function useSubscription<T>(read: () => T, subscribe: (set: (v: T) => void) => () => void): T {
  const [value, setValue] = useState(read);
  useEffect(() => {
    const unsubscribe = subscribe(() => setValue(read()));
    // A change between the first render and this effect is not missed.
    setValue(read());
    return unsubscribe;
  }, []);
  return value;
}

export function useAppState(): AppState {
  return useSubscription(() => store.state, (set) => store.subscribe(set));
}

// One value read from the store: the component renders again only when
// that value changes, not on every change of the store (a long list's
// rows would otherwise all render again for a download's progress).
export function useStoreValue<T>(select: (s: AppState) => T): T {
  return useSubscription(() => select(store.state), (set) => store.subscribe((s) => set(select(s))));
}

export function useLocale(): string {
  return useSubscription(() => i18n.locale, (set) => i18n.subscribe(set));
}

export function useTheme(): ThemeChoice {
  return useSubscription(themeChoice, (set) => subscribeTheme(set));
}

export function useToasts(): Toast[] {
  return useSubscription(currentToasts, (set) => subscribeToasts(set));
}
