// The desktop program with test pages of its own in place of the web UI:
// the main page drives the commands, the media scheme and the bridge, and
// reports each outcome through webui_log on standard error; its button
// "open-dashboard" asks for the dashboard's window. The dashboard's page
// stands in for the person at the dashboard: it approves the program when
// the core holds it in quarantine (then closes its window), and offers its
// RPC client to a WebDriver test as window.__dash.
#include <memory>
#include <optional>
#include <string_view>

#include "shell/run.h"
#include "shell/tests/automation.h"
#include "shell/tests/dialog_hand.h"

namespace {

// Runs the real program entry point with two built-in HTML pages as its web content. main passes
// main_entry a factory whose context owns a TestPage, and TestPage picks a page by path. From
// there the pages' scripts take over: they call commands through window.__OSTREL__.invoke, and
// their results leave as webui_log lines. Each page opens its channel with rpc_init before its
// first rpc_send, since replies arrive only through that channel.
constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body>
<button id="open-dashboard" onclick="window.open('/dashboard/', 'dashboard')">Quon</button>
<script>
(async () => {
  const inv = window.__OSTREL__.invoke;
  const log = (msg) => inv('webui_log', { level: 'test', msg });
  const shown = (e) => JSON.stringify(typeof e === 'string' ? e : String(e));
  const outcome = async (name, call) => {
    try { await log(name + ' ok ' + JSON.stringify(await call())); }
    catch (e) { await log(name + ' err ' + shown(e)); }
  };
  await log('page loaded ' + location.href);
  await log('storage ' + localStorage.getItem('shell-test'));
  localStorage.setItem('shell-test', 'kept');
  await outcome('dashboard_close', () => inv('dashboard_close'));
  await outcome('letter-case', () => inv('Dashboard_close'));
  await outcome('object-body', () => inv('files_ingest_bytes', { a: 1 }));
  await outcome('non-byte', () => inv('files_ingest_bytes', [256]));
  await outcome('raw-bytes', () => inv('files_ingest_bytes', new Uint8Array([1, 2, 3]),
                                      { 'x-file-name': encodeURIComponent('\u00e9t\u00e9.txt') }));
  await outcome('not-dropped', () => inv('files_ingest', { path: '/etc/passwd' }));
  await outcome('no-path', () => inv('files_ingest', {}));
  await outcome('alert', async () => alert('hello'));
  await outcome('confirm', () => confirm('sure?'));
  try {
    const media = await fetch('ostrel://image/00/small');
    await log('media ' + media.status + ' ' + (await media.text()));
  } catch (e) { await log('media failed ' + shown(e)); }

  // core.status over the bridge, again until the core says connected.
  const text = (s) => Array.from(s, (c) => c.charCodeAt(0));
  const request = (id) => new Uint8Array([0xa3, 0x62, ...text('op'), 0x6b, ...text('core.status'),
                                          0x64, ...text('args'), 0x80, 0x62, ...text('id'), id]);
  const connectedTrue = text('connected').map((b) => b.toString(16).padStart(2, '0')).join('') + 'f5';
  let connected = false;
  const channel = window.__OSTREL__.channel((frame) => {
    const hex = Array.from(frame, (b) => b.toString(16).padStart(2, '0')).join('');
    if (!connected && hex.includes(connectedTrue)) { connected = true; log('core connected'); }
  });
  await outcome('rpc_init', () => inv('rpc_init', { channel }));
  for (let id = 1; !connected; id = id % 23 + 1) {
    await inv('rpc_send', request(id));
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
})();
</script></body></html>
)html";

// `answers` maps a request id to its resolver, removed once answered, or to 'signals', which stays
// because that one request gets many items. The page subscribes before it asks for
// dashboard.status, so a change between the two is not missed. In `approve`, a trigger that comes
// during a look sets `again` and causes one more look instead of a second one alongside. After a
// successful approval `looking` stays true, so later triggers start nothing. In the encoder, a
// text of 300 bytes gets the head 0x79 0x01 0x2c: major type 3 with a two-byte length.
constexpr std::string_view kDashboardPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>dashboard test</title></head><body><script>
(async () => {
  const inv = window.__OSTREL__.invoke;
  const log = (msg) => inv('webui_log', { level: 'dash', msg });
  await log('page loaded ' + location.href + ' in ' + window.__OSTREL__.label);

  // CBOR, as much as the bridge's frames need: unsigned integers, byte and
  // text strings, arrays, maps with text keys, false, true, null.
  const encode = (value) => {
    const out = [];
    const head = (major, n) => {
      if (n < 24) out.push(major << 5 | n);
      else if (n < 0x100) out.push(major << 5 | 24, n);
      else if (n < 0x10000) out.push(major << 5 | 25, n >> 8, n & 0xff);
      else out.push(major << 5 | 26, n >>> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    };
    const put = (v) => {
      if (v === null || v === undefined) out.push(0xf6);
      else if (v === false) out.push(0xf4);
      else if (v === true) out.push(0xf5);
      else if (typeof v === 'number') head(0, v);
      else if (typeof v === 'string') { const b = new TextEncoder().encode(v); head(3, b.length); out.push(...b); }
      else if (v instanceof Uint8Array) { head(2, v.length); out.push(...v); }
      else if (Array.isArray(v)) { head(4, v.length); v.forEach(put); }
      else { const keys = Object.keys(v); head(5, keys.length); for (const k of keys) { put(k); put(v[k]); } }
    };
    put(value);
    return new Uint8Array(out);
  };
  const decode = (bytes) => {
    let at = 0;
    const length = (info) => {
      if (info < 24) return info;
      let n = 0;
      for (let i = 0; i < 1 << (info - 24); i++) n = n * 256 + bytes[at++];
      return n;
    };
    const item = () => {
      const first = bytes[at++];
      const major = first >> 5, info = first & 31;
      if (major === 7) {
        if (info >= 25 && info <= 27) at += 1 << (info - 24);  // a float: not needed, skipped
        return info === 21 ? true : info === 20 ? false : null;
      }
      const indefinite = info === 31;
      const n = indefinite ? Infinity : length(info);
      const ends = () => indefinite ? (bytes[at] === 0xff ? (at++, true) : false) : false;
      switch (major) {
        case 0: return n;
        case 1: return -1 - n;
        case 2: { const b = bytes.slice(at, at + n); at += n; return b; }
        case 3: { const t = new TextDecoder().decode(bytes.slice(at, at + n)); at += n; return t; }
        case 4: { const a = []; for (let i = 0; i < n && !ends(); i++) a.push(item()); return a; }
        case 5: { const m = {}; for (let i = 0; i < n && !ends(); i++) { const k = item(); m[k] = item(); } return m; }
        default: return item();
      }
    };
    return item();
  };

  // The dashboard's RPC client: call(op, args) gives {ok: data} or
  // {err: data}; every signal item goes to `signals` and `onSignal`.
  let nextId = 0;
  const answers = new Map();
  const signals = [];
  let onSignal = () => {};
  const channel = window.__OSTREL__.channel((frame) => {
    const f = decode(frame);
    if (f.sig !== undefined && answers.get(f.sig) === 'signals') {
      signals.push(f.data);
      onSignal(f.data);
      return;
    }
    const resolve = answers.get(f.ack ?? f.err);
    if (typeof resolve !== 'function') return;
    answers.delete(f.ack ?? f.err);
    resolve(f.ack !== undefined ? { ok: f.data } : { err: f.data });
  });
  await inv('rpc_init', { channel });
  const call = (op, args = []) => new Promise((resolve) => {
    const id = ++nextId;
    answers.set(id, resolve);
    inv('rpc_send', encode({ op, args, id }));
  });
  const subscribe = () => new Promise((resolve) => {
    const id = ++nextId;
    answers.set(id, 'signals');
    onSignal = (item) => { if (item[0] === 'ok') resolve(); };
    inv('rpc_send', encode({ op: 'signals', args: [], id }));
  });
  window.__dash = { call, signals, encode, decode };

  // The person's part: approve the program when the core holds it back,
  // one look at a time, then close the window.
  let looking = false, again = false;
  const approve = async () => {
    if (looking) { again = true; return; }
    looking = true;
    do {
      again = false;
      const pending = await call('quon', ['app.pending', []]);
      for (const app of pending.ok || []) {
        if (app.name !== 'Ostrel') continue;
        const done = await call('quon', ['app.approve', [app.appId]]);
        await log('approved Ostrel ' + JSON.stringify(done.ok ?? done.err));
        if (done.ok === true) { await inv('dashboard_close'); return; }
      }
    } while (again);
    looking = false;
  };
  await subscribe();
  onSignal = (item) => {
    if (item[0] === 'dashboard.link') log('link ' + item[1].state + (item[1].reason ? ' ' + item[1].reason : ''));
    if ((item[0] === 'dashboard.link' && item[1].state === 'approved') || item[0] === 'app.pending') approve();
  };
  const status = await call('dashboard.status');
  await log('status ' + status.ok.state);
  if (status.ok.state === 'approved') approve();
})();
</script></body></html>
)html";

// Holds no state: both pages are constants in static storage, so serving changes nothing and the
// same path gives the same answer each time.
class TestPage final : public shell::AssetSource {
 public:
  // Paths are compared whole. "/dashboard/" needs its closing slash, as in the main page's
  // window.open call, and "/" alone is not turned into "/index.html". Any path but these two gives
  // nullopt.
  std::optional<shell::ServedAsset> serve(std::string_view path) const override {
    // An empty view marks an unknown path. This works because neither page is empty; a page added
    // here with no text would count as not found.
    const std::string_view page = path == "/index.html"  ? kPage
                                  : path == "/dashboard/" ? kDashboardPage
                                                          : std::string_view();
    if (page.empty()) return std::nullopt;
    shell::ServedAsset asset;
    // Names no charset; each page declares UTF-8 itself in its head, and its script relies on that
    // for any text beyond ASCII.
    asset.mime = "text/html";
    // Copies the page, so the asset owns its bytes and does not point into the constant.
    asset.body.assign(page.begin(), page.end());
    return asset;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before main_entry, whose result is already the exit status: what the run needs has
  // to be in place by then.
  shell::testing::install_dialog_hand();
  // The factory captures nothing and makes a new TestPage on each call, handing its ownership to
  // the context. The hooks are passed by address, so the object test_hooks() refers to has to last
  // as long as main_entry uses it.
  return shell::main_entry(argc, argv, [] { return shell::generated_context(std::make_unique<TestPage>()); },
                           &shell::testing::test_hooks());
}
