/*
 * Implements the helpers the key-slot tests build on: scoped directories and environment
 * variables, small file and hex functions, and a keystore held in memory. The scoped types do
 * their work in the constructor and undo it in the destructor, so a test that returns early still
 * cleans up. FakeKeystore puts one FakeStore behind both the platform factory and the default
 * store, so tests can change stored items while the code under test reads them.
 */
#include "test_util.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/hex.h"

namespace keyslots::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "keyslots-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and path_ is taken only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto b = common::hex_decode(hex);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

std::string to_hex(std::span<const std::uint8_t> bytes) { return common::hex_encode(bytes); }

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as empty, so a test that must tell missing from empty
  // checks existence itself.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, because setenv may invalidate the pointer from getenv.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::expected<void, keystore::StoreError> FakeStore::set_secret(const keystore::Entry& entry,
                                                                std::span<const std::uint8_t> secret) {
  // Throwing wins over fail_with when both are set, and neither path touches items_.
  if (throw_on_call) throw std::runtime_error("keystore layer failed");
  if (fail_with) return std::unexpected(*fail_with);
  std::lock_guard lock(mutex_);
  items_[{entry.service, entry.account}] = Item{{secret.begin(), secret.end()}, entry.label};
  return {};
}

std::expected<SecretBytes, keystore::StoreError> FakeStore::get_secret(const keystore::Entry& entry) {
  if (throw_on_call) throw std::runtime_error("keystore layer failed");
  if (fail_with) return std::unexpected(*fail_with);
  std::lock_guard lock(mutex_);
  auto it = items_.find({entry.service, entry.account});
  if (it == items_.end()) return std::unexpected(keystore::StoreError{keystore::StoreError::Kind::NoEntry, {}, {}});
  return SecretBytes(it->second.data);
}

void FakeStore::put(const std::string& service, const std::string& account, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  items_[{service, account}] = Item{std::move(data), std::nullopt};
}

void FakeStore::erase(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  items_.erase({service, account});
}

std::size_t FakeStore::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::optional<std::string> FakeStore::label_of(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  // An item put without a label gives the same empty result as a missing item.
  if (it == items_.end()) return std::nullopt;
  return it->second.label;
}

FakeKeystore::FakeKeystore() : store_(std::make_shared<FakeStore>()) {
  keystore::testing::reset();
  // The factory holds its own shared_ptr rather than this, so the store stays alive for as long as
  // the factory is installed.
  auto store = store_;
  keystore::set_platform_factory([store]() -> std::expected<std::shared_ptr<keystore::Store>, Error> { return store; });
  keystore::set_default_store(store_);
}

FakeKeystore::~FakeKeystore() { keystore::testing::reset(); }

}  // namespace keyslots::test
