// Cold start of a node holding 10,000 documents: from starting quon-core and
// ostrel-backend together to the backend's first answered core call (the
// "identity" line it prints once identity.list has come back), against the
// time this process takes to open the same vault and its three databases.
// The counter "ratio" is start / open (the aim: at most 3, printed beside
// it); "load_ms" is what starting the two programs costs before either does
// any work.
//
// The node is made once by a first start (vault, identity), then filled
// with documents through the store; each iteration starts both programs
// afresh on it and ends them by pid.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/bench/aim.h"
#include "common/bench/smoke.h"
#include "app-base/host.h"
#include "app-base/sync_progress.h"
#include "common/testing/child_process.h"
#include "core/tests/core_process.h"
#include "document-store/sqlite/render_sqlite.h"
#include "document-store/sqlite/sqlite_persistence.h"
#include "document-store/store.h"
#include "keyslots/master.h"

namespace {

namespace fs = std::filesystem;
namespace ds = document_store;
namespace cb = common::cbor;
using Clock = std::chrono::steady_clock;

const std::size_t kDocuments = common::bench::sized<std::size_t>(10'000, 100);

// The backend as a child process, its state under `data_home`; ended by pid.
class BackendProcess : public common::testing::ChildProcess {
 public:
  BackendProcess(const fs::path& socket, const fs::path& data_home)
      : ChildProcess(OSTREL_BACKEND_EXE, {"--socket", socket.string(), "--name", "cold"},
                     {{"XDG_DATA_HOME", data_home.string()}, {"QUON_KEYSTORE", "off"}}, {"GATEKEEPER_SOCKET"}) {}
};

// A node's directories: the core's state, the backend's, the socket.
struct Node {
  quon::testing::ScratchDir scratch;
  fs::path data_home = scratch.path();
  fs::path core_home = scratch / "core";
  fs::path state = scratch / "ostrel";
  fs::path socket = scratch / "core.sock";

  std::unique_ptr<quon::testing::CoreProcess> start_core() const {
    return std::make_unique<quon::testing::CoreProcess>(
        std::vector<std::string>{"-p", "0", "-b", "-l", "-n", "-t", "unix:" + socket.string()}, core_home.string());
  }
};

ds::sqlite::DbKey db_key(const keyslots::secrets::AppSecrets& secrets, std::string_view label) {
  const keyslots::Key32 subkey = secrets.master().subkey(label);
  ds::sqlite::DbKey key;
  std::copy(subkey.span().begin(), subkey.span().end(), key.begin());
  return key;
}

// A note of a realistic size, one of many alike.
ds::Document note(std::size_t n) {
  return ds::Document(cb::Map{
      {"uid", cb::Value(cb::Bytes(32, 0xa1))},
      {"title", cb::Value("Note " + std::to_string(n))},
      {"body", cb::Value(std::string(300, static_cast<char>('a' + n % 26)))},
      {"n", cb::Value(static_cast<std::uint64_t>(n))},
  });
}

// The node's first start (vault, identity), then its documents, written
// through the store as the backend would keep them.
bool make_node(const Node& node, std::string& error) {
  {
    auto core = node.start_core();
    BackendProcess backend(node.socket, node.data_home);
    if (!backend.wait_for("ostrel-backend: identity ")) {
      error = "first start: " + backend.output() + core->output();
      return false;
    }
  }
  ::setenv("QUON_KEYSTORE", "off", 1);
  auto secrets = app_base::open_app_secrets(node.state, "Ostrel");
  if (!secrets) {
    error = secrets.error();
    return false;
  }
  auto persistence = ds::sqlite::SqlitePersistence::open_encrypted(node.state / "ds.db", db_key(**secrets, keyslots::label::kDs));
  auto rendered = ds::render_sqlite::open_rendered_db(node.state / "rendered.db", db_key(**secrets, keyslots::label::kRendered));
  if (!persistence || !rendered) {
    error = "open the databases";
    return false;
  }
  ds::DocumentStore store = ds::DocumentStore(std::make_shared<ds::sqlite::SqlitePersistence>(std::move(*persistence)))
                                .with_render_handler(std::make_shared<ds::render_sqlite::SqliteRenderHandler>(*rendered));
  for (std::size_t i = 0; i < kDocuments; ++i) {
    if (auto written = store.insert("note", note(i), cb::Bytes(32, 0x10)); !written) {
      error = written.error().message();
      return false;
    }
  }
  return true;
}

// Opening the vault and ds.db, rendered.db and sync_progress.db, as the
// backend's start-up does; false on a failure.
bool open_vault_and_databases(const Node& node) {
  auto secrets = app_base::open_app_secrets(node.state, "Ostrel");
  if (!secrets) return false;
  auto persistence = ds::sqlite::SqlitePersistence::open_encrypted(node.state / "ds.db", db_key(**secrets, keyslots::label::kDs));
  auto rendered = ds::render_sqlite::open_rendered_db(node.state / "rendered.db", db_key(**secrets, keyslots::label::kRendered));
  auto progress = app_base::open_sync_progress(node.state, db_key(**secrets, keyslots::label::kSyncProgress));
  return persistence && rendered && progress;
}

// Both programs started together and ended without doing any work (each
// shows its usage and exits): what loading them costs on this machine, the
// floor under any cold start.
double load_seconds() {
  const auto begin = Clock::now();
  std::vector<pid_t> children;
  for (const char* exe : {QUON_CORE_EXE, OSTREL_BACKEND_EXE}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string path = exe;
      std::string flag = path.ends_with("quon-core") ? "-h" : "--usage";
      char* argv[] = {const_cast<char*>(exe), flag.data(), nullptr};
      ::execv(exe, argv);
      ::_exit(127);
    }
    if (pid > 0) children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

void BM_ColdStart(benchmark::State& state) {
  (void)ds::Hash::of_bytes(cb::Bytes{});
  static Node node;
  static std::string error;
  static const bool made = make_node(node, error);
  if (!made) {
    state.SkipWithError(error.c_str());
    return;
  }
  double open_s = 0;
  double start_s = 0;
  double load_s = 0;
  for (auto _ : state) {
    load_s += load_seconds();
    const auto open_begin = Clock::now();
    const bool opened = open_vault_and_databases(node);
    open_s += std::chrono::duration<double>(Clock::now() - open_begin).count();
    if (!opened) {
      state.SkipWithError("could not open the vault and databases");
      return;
    }
    const auto start_begin = Clock::now();
    auto core = node.start_core();
    BackendProcess backend(node.socket, node.data_home);
    const bool answered = backend.wait_for("ostrel-backend: identity ");
    start_s += std::chrono::duration<double>(Clock::now() - start_begin).count();
    if (!answered) {
      state.SkipWithError(("no answer: " + backend.output()).c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = open_s * 1000 / n;
  state.counters["start_ms"] = start_s * 1000 / n;
  state.counters["load_ms"] = load_s * 1000 / n;
  common::bench::report(state, {common::bench::at_most("ratio", start_s / open_s, 3)});
}
BENCHMARK(BM_ColdStart)->Iterations(common::bench::iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace
