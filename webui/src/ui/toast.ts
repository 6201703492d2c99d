// Toasts: short notices in the corner. Errors stay until dismissed and can
// show their details; others leave after a few seconds. Every failed
// backend call a screen makes ends here or in a field error, never silently.
import { t } from "../i18n";
import type { Args } from "../i18n/format";

export type ToastKind = "info" | "success" | "error";

// A catalogue message kept as its key and arguments, so that a toast shows
// it in the language of the moment, also after the language changed.
export interface Message {
  key: string;
  args?: Args;
}

export function msg(key: string, args?: Args): Message {
  return { key, args };
}

// A text as it stands (a name, a server's text) or a catalogue message.
export type ToastText = string | Message;

export interface Toast {
  id: number;
  kind: ToastKind;
  title?: ToastText;
  text: ToastText;
  details?: string;
}

// The text in the page's current language.
export function shown(text: ToastText): string {
  return typeof text === "string" ? text : t(text.key, text.args);
}

type Listener = (toasts: Toast[]) => void;
const listeners = new Set<Listener>();
let toasts: Toast[] = [];
let nextId = 1;
export const TOAST_MS = 5000;

function publish(): void {
  for (const l of listeners) l(toasts);
}

export function showToast(t: Omit<Toast, "id">): number {
  const id = nextId++;
  toasts = [...toasts, { ...t, id }].slice(-5);
  publish();
  if (t.kind !== "error") setTimeout(() => dismissToast(id), TOAST_MS);
  return id;
}

export function dismissToast(id: number): void {
  toasts = toasts.filter((t) => t.id !== id);
  publish();
}

export function currentToasts(): Toast[] {
  return toasts;
}

export function subscribeToasts(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

// The text of an RPC error ({code, msg}), an Error or anything else.
export function errorText(error: unknown): string {
  if (error && typeof error === "object") {
    const m = error as { msg?: unknown; message?: unknown; code?: unknown };
    if (typeof m.msg === "string") return typeof m.code === "number" ? `${m.msg} (${m.code})` : m.msg;
    if (typeof m.message === "string") return m.message;
  }
  return typeof error === "string" ? error : JSON.stringify(error) ?? String(error);
}
