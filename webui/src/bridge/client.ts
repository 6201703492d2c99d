// The RPC client of one page: request ids, the table of pending requests
// and the dispatch of reply frames ({ack|err|sig|fin: id, data}).
import { fromWire, toWire } from "./transforms";

export type Frame = Record<string, unknown>;
// error is the data of an err frame, else undefined; final once the request
// is over (ack, err or fin).
export type ReplyCallback = (error: unknown, data: unknown, final: boolean) => void;
export type Result = [error: unknown, data: unknown];

export interface ClientLog {
  log(...args: unknown[]): void;
  warn(...args: unknown[]): void;
}

interface Pending {
  op: string;
  callback: ReplyCallback;
  canceled: boolean;
}

export const CANCEL_WARN_MS = 1500;

const KEYS = ["ack", "err", "sig", "fin"] as const;

export class RpcClient {
  private counter = 0;
  private readonly pending = new Map<number, Pending>();
  private writer: ((frame: Frame) => void) | null;

  constructor(
    writer: (frame: Frame) => void,
    private readonly log: ClientLog = console,
  ) {
    this.writer = writer;
  }

  // Sends {op, args?, id?}. Every request takes a number, also one sent
  // without a callback (which carries no id and gets null back).
  request(op: string, args?: unknown, callback?: ReplyCallback): number | null {
    const id = ++this.counter;
    const frame: Frame = { op };
    if (Array.isArray(args)) frame.args = toWire(args);
    if (callback) {
      frame.id = id;
      this.pending.set(id, { op, callback, canceled: false });
    }
    this.writer?.(frame);
    return callback ? id : null;
  }

  // The screens' form: [error, error] on an err frame, else [undefined,
  // data] at the first event (a sig settles it too; fin alone gives
  // [undefined, undefined]). Incoming data is transformed, errors are not.
  requestAsync(op: string, args: unknown[] = []): Promise<Result> {
    return new Promise((resolve) => {
      let settled = false;
      this.request(op, args, (error, data) => {
        if (settled) return;
        settled = true;
        resolve(error !== undefined ? [error, error] : [undefined, fromWire(data)]);
      });
    });
  }

  dispatch(frame: unknown): void {
    if (frame === null || typeof frame !== "object" || Array.isArray(frame)) return;
    const f = frame as Frame;
    const key = KEYS.find((k) => k in f);
    if (key === undefined) return;
    const id = f[key];
    if (typeof id !== "number") return;
    const entry = this.pending.get(id);
    if (!entry) return;
    const final = "ack" in f || "err" in f || "fin" in f;
    if (final) this.pending.delete(id);
    if (key === "fin") {
      entry.callback(undefined, undefined, final);
    } else if (entry.canceled) {
      this.log.log("This request is canceled. Not calling the callback.");
    } else {
      entry.callback("err" in f ? f.data : undefined, f.data, final);
    }
  }

  // Not used by the screens: {end: id}, and a warning when the server has
  // not closed the request 1.5 s later.
  cancel(id: number): void {
    const entry = this.pending.get(id);
    if (!entry) return;
    entry.canceled = true;
    this.writer?.({ end: id });
    setTimeout(() => {
      if (this.pending.has(id)) this.log.warn(`Request ${id} (${entry.op}) is still pending after cancel`);
    }, CANCEL_WARN_MS);
  }

  // The method of a pending request (for the frame log).
  opOf(id: unknown): string | undefined {
    return typeof id === "number" ? this.pending.get(id)?.op : undefined;
  }

  isPending(id: number): boolean {
    return this.pending.has(id);
  }

  // No frame is written and no callback runs afterwards.
  destroy(): void {
    this.pending.clear();
    this.writer = null;
  }
}
