// Runs at document start in the top frame of every page the program's
// windows load. It gives the page invoke(), the one way to the program's commands,
// and channels on which the program sends frames back; and it hands the
// page's alert and confirm to the dialog facility, which no page may call:
// alert shows nothing and confirm rejects. The program wraps it in a
// function whose one parameter, `label`, is the window's label (the main
// window is "main", the Quon dashboard's "dashboard"), so the page can tell
// which window it runs in.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.ostrel;
  const channels = new Map();
  let nextChannel = 1;

  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };
  const fromBase64 = (text) => {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  };
  const headerPairs = (headers) => {
    const out = {};
    if (!headers) return out;
    const entries = typeof headers.entries === 'function' && !Array.isArray(headers)
      ? Array.from(headers.entries()) : Object.entries(headers);
    for (const [name, value] of entries) out[String(name).toLowerCase()] = String(value);
    return out;
  };

  // invoke(name, args, headers): args is a JSON value (named arguments as
  // an object) or bytes (ArrayBuffer or a typed array). Resolves with the
  // command's answer, rejects with its error text.
  const invoke = (command, args, headers) => {
    let kind = 'json';
    let body;
    if (args instanceof ArrayBuffer) {
      kind = 'raw';
      body = toBase64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      kind = 'raw';
      body = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
    }
    const message = JSON.stringify({ cmd: String(command), kind, body, headers: headerPairs(headers) });
    return handler.postMessage(message).then((answer) => {
      const parsed = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(parsed, 'err')) throw parsed.err;
      return parsed.ok;
    });
  };

  // A channel: the reference to pass as rpc_init's `channel`; each frame
  // the program sends on it reaches `onFrame` as a Uint8Array, in order.
  const channel = (onFrame) => {
    const id = nextChannel++;
    channels.set(id, onFrame);
    return id;
  };
  const deliver = (id, frame) => {
    const onFrame = channels.get(id);
    if (onFrame) onFrame(fromBase64(frame));
  };

  Object.defineProperty(window, '__OSTREL__', {
    value: Object.freeze({ invoke, channel, deliver, label }),
    writable: false, configurable: false, enumerable: false,
  });
  window.alert = function alert(message) {
    invoke('plugin:dialog|message', { message: String(message) });
  };
  window.confirm = function confirm(message) {
    return invoke('plugin:dialog|confirm', { message: String(message) });
  };
})();
