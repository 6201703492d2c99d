/*
 * Obtains 32-byte keys for wrapping a master from a twelve-word phrase, a hex key or a key file. A
 * phrase or hex key is first parsed to bytes, which recovery_kek or external_kek then mix with a
 * slot's salt through HKDF; the bytes of a key file are returned as they are. Text that does not
 * parse gives an empty optional without a cause, while file errors carry the path.
 */
#include "keyslots/kek.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/kdf.h"
#include "keyslots/internal/bip39.h"
#include "keyslots/internal/secret_file.h"
#include "keyslots/internal/text.h"

namespace keyslots::kek {

namespace kdf = common::crypto::kdf;

namespace {

// The longest word of the English list has 8 letters; anything longer can
// neither be a word nor the beginning of one.
constexpr std::size_t kMaxWord = 8;

// `word` with A-Z lower-cased into `buf`; absent when longer than kMaxWord.
std::optional<std::string_view> lower_ascii(std::string_view word, std::array<char, kMaxWord>& buf) {
  // Keeps the loop below within buf, which holds kMaxWord bytes.
  if (word.size() > kMaxWord) return std::nullopt;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The view points into buf, so the next call with the same buffer overwrites its text.
  return std::string_view(buf.data(), word.size());
}

}  // namespace

RecoveryKey RecoveryKey::random() {
  Secret<kSize> e;
  common::crypto::random_bytes(e.span());
  return RecoveryKey(e.span());
}

std::optional<RecoveryKey> RecoveryKey::parse(std::string_view text) {
  std::array<std::uint16_t, kWords> indexes{};
  std::array<char, kMaxWord> buf{};
  std::size_t count = 0;
  bool ok = true;
  for (std::string_view raw : text::split_white_space(text)) {
    auto word = lower_ascii(raw, buf);
    std::optional<std::uint16_t> idx;
    if (word) {
      idx = bip39::index_of(*word);
      // The exact lookup comes first; the prefix search runs only from 4 bytes on, so "aban" finds
      // "abandon" but "aba" is refused.
      if (!idx && word->size() >= 4) idx = bip39::unique_prefix(*word);
    }
    // A thirteenth word stops the loop here, before it could be written past the end of indexes.
    // Failure breaks instead of returning so that the wipes below still run.
    if (!idx || count == kWords) {
      ok = false;
      break;
    }
    indexes[count++] = *idx;
  }
  Secret<kSize> entropy;
  // Short-circuiting keeps decode from seeing a partly filled index array when the phrase had
  // fewer than twelve words.
  ok = ok && count == kWords && bip39::decode(indexes, entropy.span());
  common::crypto::wipe(indexes.data(), sizeof indexes);
  common::crypto::wipe(buf.data(), buf.size());
  if (!ok) return std::nullopt;
  return RecoveryKey(entropy.span());
}

std::array<std::string_view, RecoveryKey::kWords> RecoveryKey::words() const {
  std::array<std::uint16_t, kWords> indexes{};
  bip39::encode(entropy_.span(), indexes);
  std::array<std::string_view, kWords> out;
  for (std::size_t i = 0; i < kWords; ++i) out[i] = bip39::kEnglish[indexes[i]];
  common::crypto::wipe(indexes.data(), sizeof indexes);
  return out;
}

bool RecoveryKey::word_matches(std::size_t index, std::string_view text) const {
  if (index >= kWords) return false;
  std::array<char, kMaxWord> buf{};
  auto typed = lower_ascii(text::trim_white_space(text), buf);
  // The array from words() is a temporary, but its views point into the built-in list and so
  // outlive it.
  std::string_view expected = words()[index];
  bool match = typed && (*typed == expected || (typed->size() >= 4 && expected.starts_with(*typed)));
  common::crypto::wipe(buf.data(), buf.size());
  return match;
}

Key32 RecoveryKey::derive(std::string_view label) const {
  return kdf::hkdf_sha256({}, entropy_.span(), "quon-keyslots-derived-v1:", label);
}

std::optional<ExternalKey> ExternalKey::parse(std::string_view text) {
  std::string_view digits = text::trim_white_space(text);
  if (digits.size() != 2 * kSize) return std::nullopt;
  Key32 key;
  for (std::size_t i = 0; i < kSize; ++i) {
    int hi = common::hex_digit_value(digits[2 * i]);
    int lo = common::hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return ExternalKey(key.span());
}

std::string ExternalKey::to_hex() const { return common::hex_encode(key_.span()); }

std::expected<Key32, Error> read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io_errno(path.string(), errno));
  // One byte more than a key tells a longer file apart without a heap copy.
  Secret<Key32::kSize + 1> buf;
  std::size_t got = 0;
  int err = 0;
  // read may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends. A file of 33 bytes or more stops at got = 33, a shorter one at its own length; only 32
  // passes the check below.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once because close may change errno.
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) return std::unexpected(Error::io_errno(path.string(), err));
  if (got != Key32::kSize) {
    return std::unexpected(Error::invalid(path.string() + ": key file must be exactly 32 bytes"));
  }
  return Key32(buf.span().first<Key32::kSize>());
}

std::expected<Key32, Error> file_kek_create(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return read_key_file(path);
  Key32 key;
  common::crypto::random_bytes(key.span());
  if (auto r = secret_file::create_exclusive(path, key.span()); !r) {
    return std::unexpected(Error::io_errno(path.string(), r.error()));
  }
  return key;
}

// Salt and info string both shape the key: if either changes, the KEK differs and slots wrapped
// earlier no longer open.
Key32 recovery_kek(std::span<const std::uint8_t, RecoveryKey::kSize> entropy,
                   std::span<const std::uint8_t, 16> salt) {
  return kdf::hkdf_sha256(salt, entropy, "quon-keyslots-recovery-v1");
}

Key32 external_kek(std::span<const std::uint8_t, ExternalKey::kSize> key, std::span<const std::uint8_t, 16> salt) {
  return kdf::hkdf_sha256(salt, key, "quon-keyslots-external-v1");
}

}  // namespace keyslots::kek
