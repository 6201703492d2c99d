/*
 * Stores and loads one app's 32-byte backup key, kept as hex text sealed under the vault master in
 * a single file. adopt_words is the only writer: it settles the recovery slot, derives the key
 * from the words, seals it and swaps the file in through a synced temporary. confirm_new_words is
 * a gate in front of it, and load_key undoes the sealing with the same label and app name. The two
 * directions must change together, or stored keys stop loading.
 */
#include "backup/key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "common/hex.h"
#include "keyslots/error.h"
#include "keyslots/master.h"

namespace backup {

namespace fs = std::filesystem;
using common::crypto::Key32;
using keyslots::secrets::AppSecrets;

namespace {

constexpr std::size_t kMinTypedWords = 3;

fs::path sealed_path(const AppSecrets& vault) { return vault.state_dir() / kSealedKeyFile; }

std::string os_text(int err) { return keyslots::errno_text(err); }

// A signal can interrupt fsync, so EINTR only means another try; any other errno goes back to the
// caller.
int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Writes `bytes` to a new or truncated file (mode 0666 before the umask)
// and flushes it to stable storage; 0 or the errno value.
int write_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as EIO, since retrying it could loop forever.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (err == 0) err = fsync_retrying(fd);
  // An earlier error wins over one from close, so the caller sees the first cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// A new name is part of the directory's data, so a rename is durable only once the directory
// itself is flushed.
int sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = fsync_retrying(fd);
  ::close(fd);
  return err;
}

}  // namespace

// Opens nothing: a regular file whose contents load_key would reject still counts as ready, and
// any stat error reads as not ready.
BackupKeyStatus key_status(const AppSecrets& vault) {
  struct stat st;
  bool ready = ::stat(sealed_path(vault).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return {vault.has_slot("recovery"), ready};
}

std::expected<Key32, std::string> load_key(const AppSecrets& vault) {
  fs::path path = sealed_path(vault);
  std::vector<std::uint8_t> sealed;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return std::unexpected("backups are not set up yet");
      return std::unexpected(fmt::format("read {}: {}", path.string(), os_text(err)));
    }
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(fmt::format("read {}: {}", path.string(), os_text(err)));
      }
      if (n == 0) break;
      sealed.insert(sealed.end(), buf, buf + n);
    }
    ::close(fd);
  }
  auto plain = vault.master().open(keyslots::label::kBackupKey, keyslots::as_bytes(vault.app()), sealed);
  if (!plain) return std::unexpected("open backup key: " + plain.error().message());
  // The plaintext stays in its wiped buffer; parse reads it in place.
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // 32 key bytes make 64 hex digits, so any other length is refused before parsing.
  if (plain->size() != 64) return std::unexpected("stored backup key is malformed");
  auto key = keyslots::kek::ExternalKey::parse(text);
  if (!key) return std::unexpected("stored backup key is malformed");
  return Key32(key->bytes());
}

std::expected<void, std::string> adopt_words(AppSecrets& vault, std::string_view app,
                                             const keyslots::kek::RecoveryKey& words) {
  // A vault without a recovery slot takes these words as its own; one that has a slot must already
  // accept them, so this never replaces existing words.
  if (!vault.has_slot("recovery")) {
    if (auto r = vault.add_recovery_slot_with(words); !r) return std::unexpected("add recovery slot: " + r.error().message());
  } else if (!vault.check_recovery(words)) {
    return std::unexpected("these words do not open this app's vault");
  }
  // The app name is part of the derivation input, "backup:notes" for an app called notes, so the
  // same words and name must be given to get the same key again.
  Key32 key = words.derive(fmt::format("backup:{}", app));
  // The hex text of the key lives in a wiped buffer, never in a string.
  common::crypto::Secret<64> key_hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < key.size(); ++i) {
    // High nibble first: byte 0xa7 at index 0 puts 'a' in slot 0 and '7' in slot 1.
    key_hex[2 * i] = static_cast<std::uint8_t>(kDigits[key[i] >> 4]);
    key_hex[2 * i + 1] = static_cast<std::uint8_t>(kDigits[key[i] & 0x0f]);
  }
  std::vector<std::uint8_t> sealed = vault.master().seal(keyslots::label::kBackupKey, keyslots::as_bytes(vault.app()),
                                                         key_hex.span());
  key_hex.wipe();

  fs::path target = sealed_path(vault);
  fs::path temp = tmp_path(target);
  // Synced before the rename, so a power cut never leaves an empty file that
  // reads as a stored key.
  if (int err = write_synced(temp, sealed)) return std::unexpected(fmt::format("write {}: {}", temp.string(), os_text(err)));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format("rename {}: {}", target.string(), os_text(errno)));
  }
  // On a failure here the new file already stands under its final name; the error says only that
  // this may not survive a power cut.
  if (int err = sync_dir(target.parent_path())) {
    return std::unexpected(fmt::format("rename {}: {}", target.string(), os_text(err)));
  }
  return {};
}

std::expected<void, std::string> confirm_new_words(AppSecrets& vault, std::string_view app,
                                                   const keyslots::kek::RecoveryKey& words,
                                                   std::span<const TypedWord> typed) {
  std::set<std::size_t> positions;
  for (const TypedWord& t : typed) positions.insert(t.position);
  // Repeats are refused even when enough different words remain: positions 0, 4, 4, 7 give three
  // distinct values for four entries and fail.
  if (positions.size() < kMinTypedWords || positions.size() != typed.size()) {
    return std::unexpected(fmt::format("type back at least {} different words", kMinTypedWords));
  }
  for (const TypedWord& t : typed) {
    if (!words.word_matches(t.position, t.word)) {
      return std::unexpected(fmt::format("word {} does not match", t.position + 1));
    }
  }
  return adopt_words(vault, app, words);
}

// "a/b/" and "a/b/." both give "a/b.partial", "/" gives "/.partial" and ".." gives "../.partial".
// The result is a sibling of the file, so the rename in adopt_words stays within one directory.
fs::path tmp_path(const fs::path& path) {
  // Trailing separators and "." name no file: the name is what they follow.
  fs::path p = path;
  while (!p.empty() && p != p.root_path() && (p.filename().empty() || p.filename() == ".")) {
    fs::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  // No final name to extend (nothing, a root, ".."): ".partial" alone becomes the name.
  if (p.empty() || p == p.root_path() || p.filename() == "..") return p / ".partial";
  return p.parent_path() / (p.filename().string() + ".partial");
}

std::string hex(std::span<const std::uint8_t> bytes) { return common::hex_encode(bytes); }

}  // namespace backup
