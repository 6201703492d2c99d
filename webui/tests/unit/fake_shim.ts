// A command shim of the test's own: it keeps what the page invokes, decodes
// the request frames it sends, and delivers reply frames on the channel.
import { decode, encode } from "../../src/bridge/cbor";
import type { NativeShim } from "../../src/bridge/native";

export type Frame = Record<string, unknown>;

export class FakeShim implements NativeShim {
  invocations: { command: string; args: unknown; headers?: Record<string, string> }[] = [];
  frames: Frame[] = [];
  onFrame: ((frame: Uint8Array) => void) | undefined;
  // Commands that fail, with their error text.
  failing = new Map<string, string>();
  label?: string;

  invoke(command: string, args?: unknown, headers?: Record<string, string>): Promise<unknown> {
    this.invocations.push({ command, args, headers });
    if (this.failing.has(command)) return Promise.reject(this.failing.get(command));
    if (command === "rpc_send") this.frames.push(decode(args as Uint8Array) as Frame);
    return Promise.resolve(null);
  }

  channel(onFrame: (frame: Uint8Array) => void): number {
    this.onFrame = onFrame;
    return 7;
  }

  deliver(frame: Frame): void {
    this.onFrame!(encode(frame));
  }

  // The id of the first sent request for `op`.
  idOf(op: string): number {
    const f = this.frames.find((x) => x.op === op);
    if (!f) throw new Error(`no request ${op}; sent ${this.frames.map((x) => x.op).join(", ")}`);
    return f.id as number;
  }

  ops(): string[] {
    return this.frames.map((f) => f.op as string);
  }
}

// A console of the test's own.
export function recordingLog() {
  const lines: unknown[][] = [];
  return {
    lines,
    log: (...a: unknown[]) => void lines.push(["log", ...a]),
    warn: (...a: unknown[]) => void lines.push(["warn", ...a]),
    error: (...a: unknown[]) => void lines.push(["error", ...a]),
  };
}

export function memorySettings(values: Record<string, string> = {}) {
  const map = new Map(Object.entries(values));
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

// Resolves once the microtasks queued so far (and those they queue) ran.
export const settle = () => new Promise((r) => setTimeout(r, 0));
