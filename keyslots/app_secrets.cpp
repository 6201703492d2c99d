/*
 * Keeps an app's signing key and its pinned core key on disk, each sealed under a master that the
 * vault's key slots unlock. Creating a vault makes the directory, the slots file, one slot that
 * opens without the user, and then the credential; opening one unlocks the master silently and
 * then loads the credential, or makes it if its file is absent. Both clear leftovers of
 * interrupted writes before they touch the slots. Failures of the lower layers are turned into
 * SecretsError on the way up. Once built, an AppSecrets guards its slots with one mutex and pin
 * writes with another.
 */
#include "keyslots/app_secrets.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/cbor.h"
#include "common/crypto.h"
#include "common/log.h"
#include "keyslots/internal/cbor_read.h"
#include "keyslots/internal/keystore.h"
#include "keyslots/internal/secret_file.h"
#include "keyslots/internal/text.h"

namespace keyslots::secrets {

namespace cbor = common::cbor;

// ---- Errors --------------------------------------------------------------

SecretsError SecretsError::key_slots(Error e) {
  // The lower-level error is kept whole, and message() passes its text through unchanged. This is
  // the one factory that sets inner_, which message() dereferences for this kind.
  SecretsError s(Kind::KeySlots);
  s.inner_ = std::move(e);
  return s;
}

SecretsError SecretsError::io(std::string path, std::string error_text) {
  SecretsError s(Kind::Io);
  s.path_ = std::move(path);
  s.text_ = std::move(error_text);
  return s;
}

SecretsError SecretsError::invalid_credential(std::string text) {
  SecretsError s(Kind::InvalidCredential);
  s.text_ = std::move(text);
  return s;
}

// For this kind text_ holds the app name, while for Io and InvalidCredential it holds the reason.
// message() relies on that, so a new kind has to settle what text_ means for it.
SecretsError SecretsError::foreign_credential(std::string path, std::string app) {
  SecretsError s(Kind::ForeignCredential);
  s.path_ = std::move(path);
  s.text_ = std::move(app);
  return s;
}

SecretsError SecretsError::no_keystore() { return SecretsError(Kind::NoKeystore); }

SecretsError SecretsError::locked(std::vector<std::string> slot_kinds) {
  SecretsError s(Kind::Locked);
  s.kinds_ = std::move(slot_kinds);
  return s;
}

SecretsError SecretsError::no_vault(std::string path) {
  SecretsError s(Kind::NoVault);
  s.path_ = std::move(path);
  return s;
}

SecretsError SecretsError::vault_exists(std::string path) {
  SecretsError s(Kind::VaultExists);
  s.path_ = std::move(path);
  return s;
}

std::string SecretsError::message() const {
  switch (kind_) {
    case Kind::KeySlots:
      return inner_->message();
    case Kind::Io:
      return fmt::format("{}: {}", path_, text_);
    case Kind::InvalidCredential:
      return fmt::format("app credential file is not valid: {}", text_);
    case Kind::ForeignCredential:
      return fmt::format(
          "app credential {} was not sealed for app {} (vault created under another app name, or tampered); "
          "wipe the vault to start fresh",
          path_, text::debug_quote(text_));
    case Kind::NoKeystore:
      return "no platform keystore available in this session";
    case Kind::Locked: {
      std::string list = "[";
      // The separator goes before every item but the first, so two kinds give one comma and an
      // empty list gives [].
      for (std::size_t i = 0; i < kinds_.size(); ++i) {
        if (i != 0) list += ", ";
        list += text::debug_quote(kinds_[i]);
      }
      list += "]";
      return fmt::format("app secrets are locked; available slots: {}", list);
    }
    case Kind::NoVault:
      return fmt::format("no vault at {}", path_);
    case Kind::VaultExists:
      return fmt::format("a vault already exists at {}", path_);
  }
  // Reached only if kind_ holds a value outside the cases above. As the switch has no default,
  // compilers that check enum switches can report a kind left out here.
  return {};
}

std::string_view unlocked_via_text(UnlockedVia via) {
  switch (via) {
    case UnlockedVia::PlatformKeystore:
      return "platform keystore";
    case UnlockedVia::KeyFile:
      return "key file";
    case UnlockedVia::UserSecret:
      return "user secret";
  }
  return {};
}

// ---- Credential ----------------------------------------------------------

Credential::Credential(std::span<const std::uint8_t, 32> seed) {
  // The key pair follows entirely from the seed: the same 32 bytes give the same pair each time.
  // That is why only the seed needs to be sealed on disk and the secret key can be rebuilt at
  // every open.
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

std::array<std::uint8_t, 64> Credential::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig{};
  // The length output is passed as null because a detached signature here has a fixed size of 64
  // bytes, which the array already matches.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return sig;
}

// ---- Files ---------------------------------------------------------------

namespace {

SecretsError io_error(const std::filesystem::path& path, int err) { return SecretsError::io(path.string(), errno_text(err)); }

// stat follows symbolic links, so a link to a regular file counts as one. Any failure of stat
// gives false, not just a missing file.
bool is_regular(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unset and empty stay distinct: unset gives no value, and empty gives an empty string. Callers
// that treat both alike test for empty themselves.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
  // An empty HOME is treated like an unset one, and the user database is asked next.
  if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested. The
  // strings in pw point into buf, and the path made from pw_dir copies the text before buf goes
  // away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// A record file (credential or pin) read whole; absent when missing.
std::expected<std::optional<std::vector<std::uint8_t>>, SecretsError> read_record(const std::filesystem::path& path) {
  auto bytes = secret_file::read_all(path);
  if (!bytes) {
    // Only ENOENT means absent. Any other failure must stay an error: open_credential answers an
    // absent file by writing a new credential, which would replace one that merely could not be
    // read.
    if (bytes.error() == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return std::unexpected(io_error(path, bytes.error()));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// The named fields of the one CBOR map in `bytes`; every field is needed.
template <std::size_t N>
std::expected<std::array<const cbor::Value*, N>, std::string> record_fields(const cbor::Value& root,
                                                                            const std::string_view (&names)[N]) {
  auto f = cbor_read::Fields::of(root, "map", names);
  if (!f) return std::unexpected(f.error());
  // Slot i of the result belongs to names[i], so callers index by the order of their name list.
  // The pointers outlive the local reader f, so root has to stay alive while they are used.
  std::array<const cbor::Value*, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto v = f->need(names[i]);
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  return out;
}

std::expected<cbor::Value, std::string> decode_record(std::span<const std::uint8_t> bytes) {
  auto item = cbor::decode_prefix(bytes);
  if (!item) return std::unexpected(fmt::format("{} at offset {}", item.error().message, item.error().offset));
  return std::move(item->first);
}

// Writes one map entry, a text key followed by a byte string. The caller has already written the
// map head, and its count must include this entry.
void put_entry_bytes(cbor::Bytes& out, std::string_view key, std::span<const std::uint8_t> value) {
  cbor::append_text(out, key);
  cbor::append_bytes(out, value);
}

}  // namespace

std::optional<std::filesystem::path> default_state_dir(std::string_view app) {
  // The override comes first, then XDG_DATA_HOME, then the home directory. With HOME=/home/u,
  // neither variable set and the app named mail, the result is /home/u/.local/share/mail. There is
  // no value only when no home can be found.
  if (auto dir = env("QUON_APPS_DIR")) return std::filesystem::path(*dir) / app;
  // The per-user data directory of the XDG base directory rules; a relative
  // XDG_DATA_HOME is invalid there and ignored.
  if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') {
    return std::filesystem::path(*data) / app;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / app;
}

std::expected<void, SecretsError> create_private_dir(const std::filesystem::path& path) {
  if (is_dir(path)) return {};
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(SecretsError::io(path.string(), errno_text(ec.value())));
  // The mode is set outright because create_directories leaves it to the umask. Only the last
  // directory gets 0700; parents made on the way keep their default mode. A call cut off by a
  // signal is repeated.
  while (::chmod(path.c_str(), 0700) != 0) {
    if (errno != EINTR) return std::unexpected(io_error(path, errno));
  }
  return {};
}

std::expected<void, SecretsError> write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  std::filesystem::path tmp = target;
  // The extension is replaced, not appended: a.cbor is staged as a.tmp. Two targets in one
  // directory that differ only in extension would share a temporary, and remove_key_file_staging
  // has to build the same name to find leftovers.
  tmp.replace_extension("tmp");
  if (auto r = secret_file::replace(target, tmp, bytes); !r) {
    // The error carries the path that replace reports, which need not be the target.
    return std::unexpected(SecretsError::io(r.error().path, errno_text(r.error().err)));
  }
  return {};
}

// Needs no master, since the seed stays sealed. There are three outcomes: an error, an empty
// optional when the file does not exist, and the parsed record.
std::expected<std::optional<CredentialFile>, SecretsError> read_credential_file(const std::filesystem::path& state_dir,
                                                                                std::string_view file) {
  auto bytes = read_record(state_dir / file);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<CredentialFile>();

  auto root = decode_record(**bytes);
  auto parse = [](const cbor::Value& root) -> std::expected<CredentialFile, std::string> {
    // The order here fixes the indices below: 0 is the version, 1 the public key and 2 the sealed
    // seed.
    static constexpr std::string_view kNames[] = {"version", "pubkey", "sealed_seed"};
    auto f = record_fields(root, kNames);
    if (!f) return std::unexpected(f.error());
    auto version = cbor_read::read_u32(*(*f)[0]);
    if (!version) return std::unexpected(version.error());
    if (*version != 1) return std::unexpected(fmt::format("unsupported version {}", *version));
    auto pubkey = cbor_read::read_bytes(*(*f)[1]);
    if (!pubkey) return std::unexpected(pubkey.error());
    auto sealed = cbor_read::read_bytes(*(*f)[2]);
    if (!sealed) return std::unexpected(sealed.error());
    return CredentialFile{std::move(*pubkey), std::move(*sealed)};
  };
  // Decoding and field errors are both plain strings at this point, so they meet in one place and
  // become InvalidCredential together.
  auto parsed = root ? parse(*root) : std::unexpected(root.error());
  if (!parsed) return std::unexpected(SecretsError::invalid_credential(parsed.error()));
  return std::optional<CredentialFile>(std::move(*parsed));
}

std::expected<Credential, SecretsError> create_credential(const std::filesystem::path& state_dir, const Master& master,
                                                          std::string_view app, std::string_view file) {
  Key32 seed;
  common::crypto::random_bytes(seed.span());
  Credential credential(seed.span());
  // The app name goes into the seal along with the label, and open_credential must pass the same
  // two. A file sealed for one app is thereby told apart when another app tries to open it.
  std::vector<std::uint8_t> sealed = master.seal(label::kAppCredential, as_bytes(app), seed.span());

  cbor::Bytes record;
  // The head announces three entries, and exactly three must follow: version, pubkey and
  // sealed_seed. A field added here needs a higher count and a matching name in
  // read_credential_file.
  cbor::append_head(record, cbor::kMap, 3);
  cbor::append_text(record, "version");
  cbor::append_head(record, cbor::kUnsigned, 1);
  put_entry_bytes(record, "pubkey", credential.public_key());
  put_entry_bytes(record, "sealed_seed", sealed);
  // The credential is handed out only after its record is written, so a caller does not start
  // using a key that a failed write has lost.
  if (auto r = write_atomic(state_dir / file, record); !r) return std::unexpected(r.error());
  return credential;
}

std::expected<Credential, SecretsError> open_credential(const std::filesystem::path& state_dir, const Master& master,
                                                        std::string_view app, std::string_view file) {
  auto stored = read_credential_file(state_dir, file);
  if (!stored) return std::unexpected(stored.error());
  // An absent file is not an error: a fresh seed is drawn and stored. The app then has a new
  // public key, unrelated to any it had before.
  if (!*stored) return create_credential(state_dir, master, app, file);

  auto seed = master.open(label::kAppCredential, as_bytes(app), (*stored)->sealed_seed);
  if (!seed) {
    // WrongSecret is singled out because the master itself is already unlocked, so the mismatch
    // points to the app name or the file. Other kinds pass through as key slot errors.
    if (seed.error().kind() == Error::Kind::WrongSecret) {
      return std::unexpected(SecretsError::foreign_credential((state_dir / file).string(), std::string(app)));
    }
    return std::unexpected(SecretsError::key_slots(seed.error()));
  }
  // The size must be checked before the fixed 32-byte span is made, as that span takes the length
  // on trust and would reach past a shorter seed.
  if (seed->size() != 32) return std::unexpected(SecretsError::invalid_credential("seed is not 32 bytes"));
  Credential credential(std::span<const std::uint8_t, 32>(seed->data(), 32));
  const auto& pubkey = (*stored)->pubkey;
  // The stored public key lies outside the sealed part, so it is compared with the one derived
  // from the seed. The length test comes first, which keeps std::equal from running past the 32
  // derived bytes.
  if (pubkey.size() != 32 || !std::equal(pubkey.begin(), pubkey.end(), credential.public_key().begin())) {
    return std::unexpected(SecretsError::invalid_credential("public key does not match sealed seed"));
  }
  return credential;
}

// A key file whose creation was cut short leaves its staging copy, an
// unused key, beside the vault; a replace cut short leaves its fixed-name
// temporary. Nothing else would ever remove them.
void remove_key_file_staging(const std::filesystem::path& state_dir) {
  int removed = secret_file::remove_staging(state_dir / kKeyFile);
  if (removed > 0) common::logf("[secrets] removed {} stale key-file staging file(s)", removed);
  for (std::string_view file : {kKeySlotsFile, kCorePinFile, kCredentialFile}) {
    std::filesystem::path tmp = state_dir / file;
    // The slots file stages under a .cbor.tmp name, while the other two go through write_atomic
    // and end in .tmp. These names have to follow the writers, or leftovers stay behind.
    tmp.replace_extension(file == kKeySlotsFile ? "cbor.tmp" : "tmp");
    std::error_code ec;
    // symlink_status looks at the entry itself, so a symbolic link under this name is left alone.
    // unlink comes last in the condition, so the log line appears only after a real removal.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp, ec)) && !ec &&
        ::unlink(tmp.c_str()) == 0) {
      common::logf("[secrets] removed stale {}", tmp.filename().string());
    }
  }
}

// Tries the platform keystore first and falls back to a key file, both when the keystore is absent
// and when adding its slot fails. The return value tells which of the two now holds the key.
std::expected<UnlockedVia, SecretsError> add_best_silent_slot(KeySlots& slots, const Master& master,
                                                              const std::filesystem::path& state_dir,
                                                              std::string_view app) {
  // Only the exact value off disables the keystore; an unset variable compares unequal. The test
  // below then skips keystore_available altogether.
  bool keystore_off = env("QUON_KEYSTORE") == std::optional<std::string>("off");
  const bool available = !keystore_off && keystore_available();
  if (available) {
    auto added = slots.add_keystore_slot(master, app);
    if (added) return UnlockedVia::PlatformKeystore;
    common::logf("[secrets] platform keystore unavailable ({}); falling back to key file",
                 SecretsError::key_slots(added.error()).message());
  }
  std::filesystem::path key_path = state_dir / kKeyFile;
  // The key file is made before the slot that names it, so a failure here returns with no slot
  // pointing at a file that does not exist.
  auto kek = kek::file_kek_create(key_path);
  if (!kek) return std::unexpected(SecretsError::key_slots(kek.error()));
  // Said once, when the vault is made: where its key went instead.
  if (!keystore_off && !available) {
    common::logf("[secrets] no desktop keystore in this session: the vault's key is kept in {}, readable by "
                 "this user only (mode 0600). The keystore's answer: {}",
                 key_path.string(), keystore_unavailable_reason());
  }
  format::FileSlot kind{text::utf8_lossy(key_path.native())};
  if (auto r = slots.add_slot(master, std::move(kind), kek->span()); !r) {
    return std::unexpected(SecretsError::key_slots(r.error()));
  }
  return UnlockedVia::KeyFile;
}

// ---- AppSecrets ----------------------------------------------------------

std::expected<std::shared_ptr<AppSecrets>, SecretsError> AppSecrets::finish(std::filesystem::path state_dir,
                                                                           KeySlots slots, Master master,
                                                                           std::string app, UnlockedVia via) {
  // The credential is loaded first, while state_dir, master and app are still whole; the return
  // below moves them into the new object.
  auto credential = open_credential(state_dir, master, app);
  if (!credential) return std::unexpected(credential.error());
  return std::make_shared<AppSecrets>(std::move(state_dir), std::move(app), std::move(slots), std::move(master),
                                      std::move(*credential), via);
}

std::expected<std::shared_ptr<AppSecrets>, SecretsError> AppSecrets::open(const std::filesystem::path& state_dir,
                                                                         std::string_view app) {
  std::filesystem::path path = state_dir / kKeySlotsFile;
  // Tested before anything else, so a directory without a vault gives NoVault and its files are
  // left untouched.
  if (!is_regular(path)) return std::unexpected(SecretsError::no_vault(path.string()));
  remove_key_file_staging(state_dir);
  auto slots = KeySlots::open(path);
  if (!slots) return std::unexpected(SecretsError::key_slots(slots.error()));

  // UserSecret stands unless the header lists a keystore or key file slot; the loop stops at the
  // first of either.
  UnlockedVia via = UnlockedVia::UserSecret;
  for (const auto& slot : slots->header().slots) {
    if (slot.kind.get_if<format::KeystoreSlot>() != nullptr) {
      // Only to install the platform store before any item is read; the
      // answer itself is not needed here.
      keystore_available();
      via = UnlockedVia::PlatformKeystore;
      break;
    }
    if (slot.kind.get_if<format::FileSlot>() != nullptr) {
      via = UnlockedVia::KeyFile;
      break;
    }
  }

  // An error means the attempt itself failed. An empty result means no slot opened without the
  // user, which becomes Locked with the tags of all slots, so the caller can tell what to ask for.
  auto master = slots->unlock_silent();
  if (!master) return std::unexpected(SecretsError::key_slots(master.error()));
  if (!*master) {
    std::vector<std::string> kinds;
    for (const auto& slot : slots->header().slots) kinds.emplace_back(slot.kind.tag());
    return std::unexpected(SecretsError::locked(std::move(kinds)));
  }
  return finish(state_dir, std::move(*slots), std::move(**master), std::string(app), via);
}

std::expected<std::shared_ptr<AppSecrets>, SecretsError> AppSecrets::create(const std::filesystem::path& state_dir,
                                                                           std::string_view app) {
  if (auto r = create_private_dir(state_dir); !r) return std::unexpected(r.error());
  std::filesystem::path path = state_dir / kKeySlotsFile;
  // An existing vault must be refused before KeySlots::create runs on the same path, since its
  // slots are what lead to the master that sealed the other files.
  if (is_regular(path)) return std::unexpected(SecretsError::vault_exists(path.string()));
  remove_key_file_staging(state_dir);
  auto made = KeySlots::create(path);
  if (!made) return std::unexpected(SecretsError::key_slots(made.error()));
  auto& [slots, master] = *made;
  auto via = add_best_silent_slot(slots, master, state_dir, app);
  if (!via) return std::unexpected(via.error());
  // Calls create_credential and not open_credential, so a credential file left from an earlier
  // vault is replaced instead of being opened with the new master.
  auto credential = create_credential(state_dir, master, app);
  if (!credential) return std::unexpected(credential.error());
  return std::make_shared<AppSecrets>(state_dir, std::string(app), std::move(slots), std::move(master),
                                      std::move(*credential), *via);
}

// An empty optional means nothing has been pinned yet, which callers must keep apart from an
// error: a pin file that exists but cannot be read, parsed or opened.
std::expected<std::optional<std::array<std::uint8_t, 32>>, SecretsError> AppSecrets::pinned_core() const {
  using Result = std::optional<std::array<std::uint8_t, 32>>;
  auto bytes = read_record(state_dir_ / kCorePinFile);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return Result();

  auto root = decode_record(**bytes);
  auto parse = [](const cbor::Value& root) -> std::expected<std::vector<std::uint8_t>, std::string> {
    static constexpr std::string_view kNames[] = {"version", "sealed"};
    auto f = record_fields(root, kNames);
    if (!f) return std::unexpected(f.error());
    // The version must be there and be unsigned; its value is not compared.
    if (auto v = cbor_read::read_u64(*(*f)[0]); !v) return std::unexpected(v.error());
    return cbor_read::read_bytes(*(*f)[1]);
  };
  auto sealed = root ? parse(*root) : std::unexpected(root.error());
  if (!sealed) return std::unexpected(SecretsError::invalid_credential(sealed.error()));

  auto key = master_.open(label::kCorePin, as_bytes(app_), *sealed);
  if (!key) return std::unexpected(SecretsError::key_slots(key.error()));
  // The copy below takes exactly 32 bytes, so the length has to be settled first.
  if (key->size() != 32) return std::unexpected(SecretsError::invalid_credential("pinned core key is not 32 bytes"));
  std::array<std::uint8_t, 32> out;
  std::copy(key->data(), key->data() + 32, out.begin());
  return Result(out);
}

std::expected<void, SecretsError> AppSecrets::pin_core(std::span<const std::uint8_t, 32> core_key) const {
  // Both writers would go through the same temporary file.
  std::lock_guard lock(pin_mutex_);
  // pinned_core opens this with the same label and app name; changing either here makes existing
  // pins unreadable. A new pin replaces the previous one.
  std::vector<std::uint8_t> sealed = master_.seal(label::kCorePin, as_bytes(app_), core_key);
  cbor::Bytes file;
  cbor::append_head(file, cbor::kMap, 2);
  cbor::append_text(file, "version");
  cbor::append_head(file, cbor::kUnsigned, 1);
  put_entry_bytes(file, "sealed", sealed);
  return write_atomic(state_dir_ / kCorePinFile, file);
}

// Tells whether the key opens a slot that leads to the master in use. The two masters are not
// compared directly: each derives a subkey under the same label, and equal subkeys mean equal
// masters. A key that opens no slot gives false, with no reason reported.
bool AppSecrets::check_recovery(const kek::RecoveryKey& key) const {
  std::lock_guard lock(slots_mutex_);
  auto other = slots_.unlock_with_recovery(key);
  if (!other) return false;
  Key32 a = other->subkey(label::kRecoveryCheck);
  Key32 b = master_.subkey(label::kRecoveryCheck);
  // Every byte takes part: no early exit.
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::uint32_t, SecretsError> AppSecrets::add_recovery_slot_with(const kek::RecoveryKey& key) {
  // Adding a slot changes slots_, which check_recovery and has_slot read under the same mutex.
  std::lock_guard lock(slots_mutex_);
  auto id = slots_.add_recovery_slot_with(master_, key);
  if (!id) return std::unexpected(SecretsError::key_slots(id.error()));
  return *id;
}

// The kind is compared with the slot's tag, the same strings that the Locked error lists.
bool AppSecrets::has_slot(std::string_view kind) const {
  std::lock_guard lock(slots_mutex_);
  for (const auto& slot : slots_.header().slots) {
    if (slot.kind.tag() == kind) return true;
  }
  return false;
}

}  // namespace keyslots::secrets
