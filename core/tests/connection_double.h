// Test support for the core: hooks with captured log output, a core in a
// temporary directory, and a double of the connection side that records
// what the base parts ask of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"

namespace quon::testing {

// Everything the core logged since the last clear.
std::string& captured_log();
void clear_log();
// The POSIX port, with log output captured instead of printed.
void install_test_hooks();

// Bytes from hex text (aborts the test on bad input).
std::vector<std::uint8_t> from_hex(const std::string& hex);
std::string to_hex(const std::uint8_t* p, std::size_t n);
inline std::string to_hex(const std::vector<std::uint8_t>& v) { return to_hex(v.data(), v.size()); }

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Stands in for the connection machinery and the signals part.
struct ConnectionDouble {
  int connection_checks = 0;
  std::vector<std::uint32_t> check_seconds;
  std::vector<std::string> admin_signals;

  void attach(quon_core_t* core);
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
