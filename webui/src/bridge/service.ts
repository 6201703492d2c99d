// The page's one link to the backend: a channel handed over by rpc_init,
// request frames out through rpc_send, reply frames back on the channel.
import { decode, encode } from "./cbor";
import { RpcClient, type Frame, type ReplyCallback, type Result } from "./client";
import type { NativeShim } from "./native";
import { redactReply, redactReplyData, redactRequest } from "./redact";
import { logFrames, logReplies, type SettingsStore } from "./settings";

export interface ServiceLog {
  log(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

export interface ServiceOptions {
  log?: ServiceLog;
  settings?: SettingsStore;
}

export class RpcService {
  ready = false;
  connecting = false;
  destroyed = false;
  client: RpcClient | null = null;
  channel: number | string | null = null;
  private readonly log: ServiceLog;
  private readonly settings?: SettingsStore;

  constructor(
    private readonly shim: NativeShim,
    options: ServiceOptions = {},
  ) {
    this.log = options.log ?? console;
    this.settings = options.settings;
  }

  async connect(): Promise<void> {
    if (this.destroyed) throw new Error("RpcService has been destroyed");
    if (this.connecting) throw new Error("Connection already in progress");
    this.connecting = true;
    try {
      this.client = new RpcClient((frame) => this.write(frame), this.log);
      this.channel = this.shim.channel((bytes) => this.receive(bytes));
      await this.shim.invoke("rpc_init", { channel: this.channel });
      if (this.destroyed) throw new Error("RpcService has been destroyed");
      this.ready = true;
    } finally {
      this.connecting = false;
    }
  }

  request(op: string, args?: unknown, callback?: ReplyCallback): number | null {
    if (!this.client) throw new Error(this.destroyed ? "RpcService has been destroyed" : "RpcService is not connected");
    return this.client.request(op, args, callback);
  }

  async requestAsync(op: string, args: unknown[] = []): Promise<Result> {
    if (!this.client) return [new Error("RpcService is not connected"), undefined];
    const result = await this.client.requestAsync(op, args);
    if (result[0] === undefined && logReplies(this.settings)) {
      this.log.log(`[rpc] ${op}`, redactReplyData(op, result[1]));
    }
    return result;
  }

  destroy(): void {
    this.destroyed = true;
    this.ready = false;
    this.client?.destroy();
    this.client = null;
  }

  // Not awaited: a failed rpc_send surfaces as an unhandled rejection, which
  // the console mirror forwards.
  private write(frame: Frame): void {
    if (logFrames(this.settings)) this.log.log("> rpc frame:", redactRequest(frame));
    void this.shim.invoke("rpc_send", encode(frame));
  }

  private receive(bytes: Uint8Array): void {
    let frame: unknown;
    try {
      frame = decode(bytes);
    } catch (e) {
      this.log.error("rpc frame decode error:", e);
      return;
    }
    if (logFrames(this.settings)) {
      const f = frame as Frame;
      const id = f && typeof f === "object" ? (f.ack ?? f.err ?? f.sig ?? f.fin) : undefined;
      this.log.log("< rpc frame:", f && typeof f === "object" ? redactReply(f, this.client?.opOf(id)) : f);
    }
    this.client?.dispatch(frame);
  }
}
