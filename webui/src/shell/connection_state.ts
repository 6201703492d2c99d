import type { AppState } from "../bridge/store";

// The connection in one word, as the top bar's dot carries it.
export function connectionState(s: AppState): "connecting" | "disconnected" | "core disconnected" | "connected" {
  if (!s.ready) return s.connecting ? "connecting" : "disconnected";
  return s.coreConnected ? "connected" : "core disconnected";
}
