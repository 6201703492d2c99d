// Helpers shared by the key-slot tests: temporary directories, hex, file
// modes, and an in-memory keystore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyslots/internal/keystore.h"

namespace keyslots::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> bytes_of(std::string_view s);

std::vector<std::uint8_t> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes);
// Permission bits of a path (mode & 07777).
unsigned file_mode(const std::filesystem::path& p);

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Keeps secrets in memory by (service, account). Behaves as the desktop's
// store does: accepts the label, replaces an item's data on a second set.
class FakeStore : public keystore::Store {
 public:
  std::expected<void, keystore::StoreError> set_secret(const keystore::Entry& entry,
                                                       std::span<const std::uint8_t> secret) override;
  std::expected<SecretBytes, keystore::StoreError> get_secret(const keystore::Entry& entry) override;

  // Puts raw data under an item, bypassing set_secret.
  void put(const std::string& service, const std::string& account, std::vector<std::uint8_t> data);
  void erase(const std::string& service, const std::string& account);
  std::size_t item_count() const;
  std::optional<std::string> label_of(const std::string& service, const std::string& account) const;

  // When set, every call fails with this error.
  std::optional<keystore::StoreError> fail_with;
  // When set, every call throws (a failure that ends the worker thread).
  bool throw_on_call = false;

 private:
  struct Item {
    std::vector<std::uint8_t> data;
    std::optional<std::string> label;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Item> items_;
};

// Installs a FakeStore as the platform store (the probe's factory) and as
// the default store; restores a fresh process's state afterwards.
class FakeKeystore {
 public:
  FakeKeystore();
  ~FakeKeystore();
  FakeStore& store() { return *store_; }
  std::shared_ptr<FakeStore> shared() { return store_; }

 private:
  std::shared_ptr<FakeStore> store_;
};

}  // namespace keyslots::test
