import { useEffect, useState } from "preact/hooks";
import { store } from "./bridge/boot";
import type { AppState } from "./bridge/store";

function useAppState(): AppState {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    const unsubscribe = store.subscribe(setState);
    // A change between the first render and this effect is not missed.
    setState(store.state);
    return unsubscribe;
  }, []);
  return state;
}

function connectionText(s: AppState): string {
  if (!s.ready) return s.connecting ? "connecting" : "disconnected";
  return s.coreConnected ? "connected" : "core disconnected";
}

// The frame around every view. Views land here as they are built.
export function App() {
  const state = useAppState();
  return (
    <main class="splash" data-testid="app-shell">
      <img src="/ostrel-icon.png" alt="" width={96} height={96} />
      <h1>Ostrel</h1>
      <p class="connection" data-testid="connection-state">
        {connectionText(state)}
      </p>
    </main>
  );
}
