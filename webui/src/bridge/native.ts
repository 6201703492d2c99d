// The program's command shim as the page sees it. The desktop shell installs
// it at document start as `window.__OSTREL__`; the browser harness installs
// one of the same shape over a WebSocket. Nothing else of the page differs
// between the two.
export interface NativeShim {
  // Resolves with the command's answer, rejects with its error text. `args`
  // is a JSON value (named arguments as an object) or bytes.
  invoke(command: string, args?: unknown, headers?: Record<string, string>): Promise<unknown>;
  // A new channel: the reference to pass as rpc_init's `channel`; every frame
  // sent on it reaches `onFrame` as bytes, in order.
  channel(onFrame: (frame: Uint8Array) => void): number | string;
  // The label of the window the page runs in, when the shell tells it.
  label?: string;
}

type ShimHolder = { __OSTREL__?: NativeShim };

export function nativeShim(): NativeShim | undefined {
  return (globalThis as ShimHolder).__OSTREL__;
}

export function invoke(command: string, args?: unknown, headers?: Record<string, string>): Promise<unknown> {
  const shim = nativeShim();
  if (!shim) return Promise.reject(new Error(`no command shim for ${command}`));
  return shim.invoke(command, args, headers);
}

export function windowLabel(): string | undefined {
  return nativeShim()?.label;
}
