// Test support for the core: hooks with captured log output, a core in a
// temporary directory, and a double of the connection side that records
// what the base parts ask of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/cbor.h"
#include "core/core.h"

namespace quon::testing {

// Everything the core logged since the last clear.
std::string& captured_log();
void clear_log();
// The POSIX port, with log output captured instead of printed.
void install_test_hooks();

// A file write hook that counts the writes reaching it and fails each one
// while write_failing() is set. count_writes() zeroes both and installs it.
int& write_count();
bool& write_failing();
void count_writes();

// Bytes from hex text (aborts the test on bad input).
std::vector<std::uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::uint8_t* p, std::size_t n);
inline std::string to_hex(const std::vector<std::uint8_t>& v) { return to_hex(v.data(), v.size()); }

// RFC 8032 test 1: the Ed25519 seed and its public key, in hex, and a
// random source that hands out that seed.
inline constexpr char kRfc8032Seed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr char kRfc8032Pub[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
int rfc8032_seed_source(void* buffer, std::size_t length);

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The paths a glob pattern matches, sorted; removing them.
std::vector<std::string> matching(const std::string& pattern);
void remove_matching(const std::string& pattern);

// Adds `count` hosts to `id`, every transport at its widest: host i has the
// id i repeated with `tag` as its last byte and was last seen at
// 1000 + 100 * tag + i; with `named`, its name and role are at their widest too.
void add_wide_hosts(quon_identity_t* id, int count, std::uint8_t tag, bool named);

// While it lives, this process can open no further descriptor (a real
// "Too many open files"): the soft limit is lowered to the lowest free one.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  unsigned long saved_;
};

// Stands in for the connection machinery: the app server's slots and
// delivery to apps, peer updates to remote cores, the host key and the
// configuration file. Admin-only signals are recorded and then handed to
// the signals part as the real side would.
struct ConnectionDouble {
  int connection_checks = 0;
  std::vector<std::uint32_t> check_seconds;
  std::vector<std::string> admin_signals;

  // Messages queued for app slots (decoded), and slots marked logged in.
  std::map<int, std::vector<common::cbor::Value>> slot_messages;
  std::vector<std::pair<int, std::string>> logged_in;  // slot, app id hex
  // Messages delivered to connected apps, by app id hex, decoded.
  std::map<std::string, std::vector<common::cbor::Value>> app_messages;
  // The length of the longest message sent to any app.
  std::size_t longest_app_message = 0;
  std::vector<std::pair<std::string, int>> peer_updates;  // app id hex, online
  std::vector<int> peers_requests;                        // pool index
  int config_saves = 0;
  std::uint8_t host_id[32] = {};
  std::uint8_t host_key[64] = {};
  std::uint16_t host_port = 40404;

  void attach(quon_core_t* core);
  // Messages to one app (by id) since the last take, emptied.
  std::vector<common::cbor::Value> take(const std::uint8_t* app_id);
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  quon_core_t* core = nullptr;
  ConnectionDouble side;
  std::string dir_;
};

}  // namespace quon::testing
