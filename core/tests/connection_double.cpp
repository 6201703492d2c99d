/*
 * Supplies what the core tests share: a log kept in memory, a write hook that can be made to fail,
 * hex and file helpers, and a double for the functions a core calls through its links.
 * CoreTest::SetUp installs the hooks, builds a zeroed core in a temporary folder and attaches the
 * double; calls through those links then land in the double's lists and counters, where tests read
 * them. The log, the write count and the failure switch are shared by the whole process, so they
 * must be reset between tests.
 */
#include "core/tests/connection_double.h"

#include <glob.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/base/crypto.h"
#include "core/base/hooks.h"
#include "core/apps/signals.h"

namespace quon::testing {

namespace {

// Returns the full formatted length even when the captured text is cut: a 5000-character message
// adds 4095 characters to the log and returns 5000. A formatting error adds nothing.
int capture_vprintf(const char* format, va_list args) {
  char buf[4096];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n > 0) captured_log().append(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
  return n;
}

// Whole: a test may give each of several cores a folder of its own in it.
void remove_tree(const std::string& dir) {
  // The error code overload keeps a failed removal from throwing out of a test's teardown.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

std::string& captured_log() {
  // Built on first use, so logging works no matter in which order static objects are initialised.
  static std::string log;
  return log;
}

void clear_log() { captured_log().clear(); }

void install_test_hooks() {
  quon_platform_install_posix();
  // Set after the POSIX hooks so that the capture is the printer left in force.
  quon_platform_set_vprintf(capture_vprintf);
}

namespace {

int g_write_count;
bool g_write_failing;

long counting_write(int fd, const void* p, std::size_t n) {
  // Counted before the failure check, so refused writes are included in the count.
  ++g_write_count;
  if (g_write_failing) return -1;
  return my_fs_write(fd, p, n);
}

}  // namespace

int& write_count() { return g_write_count; }
bool& write_failing() { return g_write_failing; }

void count_writes() {
  g_write_count = 0;
  g_write_failing = false;
  quon_fs_set_write(counting_write);
}

// Only spaces are skipped: "0a ff" gives the bytes 10 and 255. An odd number of digits records a
// failure and the last digit is dropped.
std::vector<std::uint8_t> from_hex(const std::string& spaced) {
  std::string hex;
  for (char c : spaced) {
    if (c != ' ') hex.push_back(c);
  }
  std::vector<std::uint8_t> out;
  EXPECT_EQ(hex.size() % 2, 0u);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Gives the same bytes on every call, so keys made from it can be compared with known values. A
// request for 64 bytes gets the seed followed by 32 zeros; one shorter than 32 gets only the
// seed's beginning.
int rfc8032_seed_source(void* buffer, std::size_t length) {
  auto seed = from_hex(kRfc8032Seed);
  std::memset(buffer, 0, length);
  std::memcpy(buffer, seed.data(), length < 32 ? length : 32);
  return 0;
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so a test that
// cares about the difference must check existence separately.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> matching(const std::string& pattern) {
  glob_t g;
  std::vector<std::string> out;
  // glob also returns non-zero when nothing matches, which here simply means an empty result.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

void remove_matching(const std::string& pattern) {
  for (const std::string& p : matching(pattern)) ::unlink(p.c_str());
}

// dup returns the lowest free number, and the limit is one above the highest number allowed. With
// 0 to 4 open the probe is 5, and a limit of 5 leaves no number for a new file, while descriptors
// already open keep working.
NoFreeDescriptors::NoFreeDescriptors() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  saved_ = lim.rlim_cur;
  int probe = ::dup(0);
  ::close(probe);
  lim.rlim_cur = static_cast<rlim_t>(probe);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

NoFreeDescriptors::~NoFreeDescriptors() {
  // Reads the current limits again so that only the soft limit is changed back and the hard limit
  // is passed through as it stands.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(saved_);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

namespace {

// The link functions below capture nothing, so the context pointer is their only way back to the
// double.
ConnectionDouble* self_of(quon_core_t* c) { return static_cast<ConnectionDouble*>(c->links.context); }

common::cbor::Value decoded(const std::uint8_t* bytes, std::size_t length) {
  auto v = common::cbor::decode(std::span<const std::uint8_t>(bytes, length));
  EXPECT_TRUE(v.has_value()) << "the core sent bytes that do not decode: " << to_hex(bytes, length);
  return v ? std::move(*v) : common::cbor::Value();
}

}  // namespace

// The core keeps a raw pointer to this object, so the double must stay at the same address for as
// long as the core may call its links.
void ConnectionDouble::attach(quon_core_t* core) {
  core->links.context = this;
  core->links.connections_check = [](quon_core_t* c) {
    auto* self = self_of(c);
    ++self->connection_checks;
    self->check_seconds.push_back(c->seconds);
  };
  core->links.signals_emit_admin_only = [](quon_core_t* c, const char* name) {
    self_of(c)->admin_signals.emplace_back(name);
    // Recorded and then passed on to the real emitter, so the signal still takes its normal
    // course.
    quon_core_signals_emit_string_admin_only(c, name);
  };
  core->links.app_server_send_to_slot = [](quon_core_t* c, int slot, const std::uint8_t* bytes, std::size_t n) {
    self_of(c)->slot_messages[slot].push_back(decoded(bytes, n));
  };
  core->links.app_server_slot_logged_in = [](quon_core_t* c, int slot, const std::uint8_t* app_id) {
    self_of(c)->logged_in.emplace_back(slot, to_hex(app_id, 32));
  };
  core->links.send_core_to_app = [](quon_core_t* c, const std::uint8_t* app_id, const std::uint8_t* bytes,
                                    std::size_t n) {
    EXPECT_GT(n, 0u);
    self_of(c)->longest_app_message = std::max(self_of(c)->longest_app_message, n);
    self_of(c)->app_messages[to_hex(app_id, 32)].push_back(decoded(bytes, n));
  };
  core->links.send_peer_update = [](quon_core_t* c, quon_app_entry_t* entry, int online) {
    self_of(c)->peer_updates.emplace_back(to_hex(entry->app_id, 32), online);
  };
  core->links.send_peers_rpc_req = [](quon_core_t* c, quon_connection_t* connection) {
    // Subtracting the start of the pool turns the pointer into an index, which tests can compare
    // directly.
    self_of(c)->peers_requests.push_back(static_cast<int>(connection - c->connections));
  };
  core->links.get_host_id = [](quon_core_t* c, std::uint8_t* out) { std::memcpy(out, self_of(c)->host_id, 32); };
  core->links.host_sign = [](quon_core_t* c, const std::uint8_t* data, std::size_t n, std::uint8_t* sig) {
    ed25519_sign(sig, data, n, self_of(c)->host_key);
  };
  core->links.get_host_port = [](quon_core_t* c) { return self_of(c)->host_port; };
  core->links.config_save = [](quon_core_t* c) {
    ++self_of(c)->config_saves;
    return 0;
  };
  std::uint8_t seed[32];
  // A fixed seed of 0x40 to 0x5F gives every run the same host id and the same signatures.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  ed25519_create_keypair(host_id, host_key, seed);
  // The base parts read the host key from the instance itself.
  std::memcpy(core->host_id, host_id, 32);
  // The seed, private key and id must come from the same pair as the double's own copies;
  // otherwise signatures made through the links would not match the id read from the core.
  std::memcpy(core->host_seed, seed, 32);
  std::memcpy(core->host_privkey, host_key, 64);
  core->has_host_key = 1;
}

std::vector<common::cbor::Value> ConnectionDouble::take(const std::uint8_t* app_id) {
  auto& list = app_messages[to_hex(app_id, 32)];
  std::vector<common::cbor::Value> out = std::move(list);
  // A moved-from vector has no promised contents, so it is cleared to make sure the next take
  // returns only newer messages.
  list.clear();
  return out;
}

// Builds hosts whose text fields are filled to their last usable byte, for tests of large records.
// The tag in the last id byte keeps batches apart, and last_seen follows tag and index: tag 2,
// index 3 gives 1203.
void add_wide_hosts(quon_identity_t* id, int count, std::uint8_t tag, bool named) {
  for (int i = 0; i < count; ++i) {
    auto* h = static_cast<quon_host_t*>(quon_platform_malloc(sizeof(quon_host_t)));
    // Zeroing first provides the terminator after each filled text, and leaves name and role empty
    // when `named` is false.
    std::memset(h, 0, sizeof *h);
    std::memset(h->host_id, i, 32);
    h->host_id[31] = tag;
    if (named) {
      std::memset(h->name, 'n', kQuonNameSize - 1);
      std::memset(h->role, 'r', kQuonRoleSize - 1);
    }
    for (auto& t : h->transports) std::memset(t, 't', kQuonTransportSize - 1);
    h->num_transports = kQuonMaxTransports;
    h->last_seen = static_cast<std::uint32_t>(1000 + tag * 100 + i);
    // Each host goes in at the front, so the list runs from the last one added back to the first,
    // ahead of hosts already there.
    h->next = id->hosts;
    id->hosts = h;
    ++id->num_hosts;
  }
}

void CoreTest::SetUp() {
  install_test_hooks();
  clear_log();
  std::string tmpl = (std::filesystem::temp_directory_path() / "quon-core-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  ASSERT_EQ(quon_core_set_dir(core, dir_.c_str()), 0);
  // Comes after quon_core_base_init, so the links and host key that the double writes are not
  // overwritten by the setup.
  side.attach(core);
}

// Releases the core's contents before its memory, and both before the folder the core was working
// in.
void CoreTest::TearDown() {
  quon_core_base_free(core);
  std::free(core);
  remove_tree(dir_);
}

}  // namespace quon::testing
