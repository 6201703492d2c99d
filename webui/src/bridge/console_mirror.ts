// Mirrors the page's console onto the program's standard error through
// webui_log. Installed before the UI renders; until the command shim is
// attached, entries wait in a queue of at most 500 (later ones are lost).
export const MIRROR_QUEUE_LIMIT = 500;
const LEVELS = ["log", "info", "warn", "error", "debug"] as const;
const MARK = Symbol.for("ostrel.consoleMirror");

export interface MirrorEntry {
  level: string;
  msg: string;
  args?: unknown[];
}

export type MirrorSend = (entry: MirrorEntry) => Promise<unknown>;

type ConsoleLike = Record<string, unknown>;

// A form that survives JSON: errors as {name, message, stack}, big
// integers and bytes as text, cycles and the rest as their text.
function jsonSafe(v: unknown): unknown {
  if (v instanceof Error) return { name: v.name, message: v.message, stack: v.stack };
  try {
    const text = JSON.stringify(v, (_k, x) => {
      if (typeof x === "bigint") return x.toString();
      if (x instanceof Uint8Array) return Array.from(x);
      if (x instanceof Error) return { name: x.name, message: x.message, stack: x.stack };
      return x;
    });
    return text === undefined ? String(v) : JSON.parse(text);
  } catch {
    return String(v);
  }
}

function messageOf(first: unknown): string {
  if (typeof first === "string") return first;
  try {
    const text = JSON.stringify(first);
    return text === undefined ? String(first) : text;
  } catch {
    return String(first);
  }
}

export function entryOf(level: string, callArgs: unknown[]): MirrorEntry {
  const entry: MirrorEntry = { level, msg: messageOf(callArgs[0]) };
  if (callArgs.length > 1) entry.args = callArgs.slice(1).map(jsonSafe);
  return entry;
}

// "unhandledrejection: " + this.
export function describeRejection(reason: unknown): string {
  if (reason instanceof Error || (reason && typeof reason === "object" && "message" in reason)) {
    const r = reason as { name?: unknown; message?: unknown; stack?: unknown };
    const name = typeof r.name === "string" && r.name ? r.name : "Error";
    let text = `${name}: ${String(r.message)}`;
    if (typeof r.stack === "string" && r.stack) text += `\n${r.stack}`;
    return text;
  }
  try {
    return String(JSON.stringify(reason));
  } catch {
    return String(reason);
  }
}

export class ConsoleMirror {
  private queue: MirrorEntry[] = [];
  private send: MirrorSend | null = null;

  // Wraps the console's five functions (never twice) and listens for
  // uncaught errors and rejections on `target`.
  install(target: ConsoleLike = console as unknown as ConsoleLike, events?: EventTarget): void {
    for (const level of LEVELS) {
      const original = target[level];
      if (typeof original !== "function" || (original as { [MARK]?: boolean })[MARK]) continue;
      const wrapped = (...args: unknown[]) => {
        (original as (...a: unknown[]) => void).apply(target, args);
        this.forward(entryOf(level, args));
      };
      (wrapped as unknown as { [MARK]: boolean })[MARK] = true;
      target[level] = wrapped;
    }
    events?.addEventListener("error", (e) => {
      const ev = e as ErrorEvent;
      this.forward({
        level: "error",
        msg: `uncaught: ${ev.message}`,
        args: [{ filename: ev.filename, lineno: ev.lineno, colno: ev.colno, error: jsonSafe(ev.error) }],
      });
    });
    events?.addEventListener("unhandledrejection", (e) => {
      const reason = (e as PromiseRejectionEvent).reason;
      this.forward({ level: "error", msg: `unhandledrejection: ${describeRejection(reason)}`, args: [jsonSafe(reason)] });
    });
  }

  // The command shim is there: the queue goes out in order, then each entry
  // at once. A failed send is dropped (and never mirrored again).
  attach(send: MirrorSend): void {
    this.send = send;
    const queued = this.queue;
    this.queue = [];
    for (const entry of queued) this.deliver(entry);
  }

  forward(entry: MirrorEntry): void {
    if (this.send) this.deliver(entry);
    else if (this.queue.length < MIRROR_QUEUE_LIMIT) this.queue.push(entry);
  }

  get queued(): number {
    return this.queue.length;
  }

  private deliver(entry: MirrorEntry): void {
    try {
      this.send!(entry).catch(() => {});
    } catch {
      // a shim that throws is as good as one that rejects
    }
  }
}
