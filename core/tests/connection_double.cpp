#include "core/tests/connection_double.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/hooks.h"

namespace quon::testing {

namespace {

int capture_vprintf(const char* format, va_list args) {
  char buf[4096];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n > 0) captured_log().append(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
  return n;
}

void remove_tree(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

}  // namespace

std::string& captured_log() {
  static std::string log;
  return log;
}

void clear_log() { captured_log().clear(); }

void install_test_hooks() {
  quon_platform_install_posix();
  quon_platform_set_vprintf(capture_vprintf);
}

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

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ConnectionDouble::attach(quon_core_t* core) {
  core->links.context = this;
  core->links.connections_check = [](quon_core_t* c) {
    auto* self = static_cast<ConnectionDouble*>(c->links.context);
    ++self->connection_checks;
    self->check_seconds.push_back(c->seconds);
  };
  core->links.signals_emit_admin_only = [](quon_core_t* c, const char* name) {
    static_cast<ConnectionDouble*>(c->links.context)->admin_signals.emplace_back(name);
  };
}

void CoreTest::SetUp() {
  install_test_hooks();
  clear_log();
  char tmpl[] = "/tmp/quon-core-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  core = static_cast<quon_core_t*>(std::calloc(1, sizeof(quon_core_t)));
  quon_core_base_init(core);
  ASSERT_EQ(quon_core_set_dir(core, dir_.c_str()), 0);
  side.attach(core);
}

void CoreTest::TearDown() {
  quon_core_base_free(core);
  std::free(core);
  remove_tree(dir_);
}

}  // namespace quon::testing
