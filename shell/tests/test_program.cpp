// The desktop program with a test page of its own in place of the web UI:
// the page drives the commands, the media scheme and the bridge, and
// reports each outcome through webui_log on standard error.
#include <memory>
#include <optional>
#include <string_view>

#include "shell/run.h"
#include "shell/tests/automation.h"
#include "shell/tests/dialog_hand.h"

namespace {

constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body><script>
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

class TestPage final : public shell::AssetSource {
 public:
  std::optional<shell::ServedAsset> serve(std::string_view path) const override {
    if (path != "/index.html") return std::nullopt;
    shell::ServedAsset asset;
    asset.mime = "text/html";
    asset.body.assign(kPage.begin(), kPage.end());
    return asset;
  }
};

}  // namespace

int main(int argc, char** argv) {
  shell::testing::install_dialog_hand();
  return shell::main_entry(argc, argv, [] { return shell::generated_context(std::make_unique<TestPage>()); },
                           &shell::testing::test_hooks());
}
