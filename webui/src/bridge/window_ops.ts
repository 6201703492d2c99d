// The window operations the top bar calls, by the names the program's
// access table grants: start dragging, minimize, toggle maximize, ask
// whether maximized, close. Each acts on the page's own window.
import { invoke, windowLabel } from "./native";

export const WINDOW_COMMANDS = {
  startDragging: "plugin:window|start_dragging",
  minimize: "plugin:window|minimize",
  toggleMaximize: "plugin:window|toggle_maximize",
  isMaximized: "plugin:window|is_maximized",
  close: "plugin:window|close",
} as const;

export type WindowCommand = keyof typeof WINDOW_COMMANDS;

export function windowCommand(command: WindowCommand): Promise<unknown> {
  return invoke(WINDOW_COMMANDS[command], { label: windowLabel() ?? "main" });
}

// Toggles, then asks, so the button shows the state the window is in.
export async function toggleMaximize(): Promise<boolean> {
  await windowCommand("toggleMaximize");
  return isMaximized();
}

export async function isMaximized(): Promise<boolean> {
  return (await windowCommand("isMaximized")) === true;
}
