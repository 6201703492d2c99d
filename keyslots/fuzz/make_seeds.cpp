// Writes the generated seeds of this module's fuzz entry points:
//   fuzz_seeds_keyslots <module>/fuzz/corpus
#include <filesystem>
#include <string>

#include "common/cbor.h"
#include "common/fuzz/seeds.h"
#include "keyslots/format.h"

namespace cb = common::cbor;
namespace fs = std::filesystem;
using namespace keyslots::format;

namespace {

// Set once in main before any seeds are made; write depends on it.
fs::path g_root;

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  ostrel_fuzz::write_seed(g_root, target, name, bytes);
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

void header_seeds() {
  Header every;
  every.master_id = filled<16>(0x0f);
  // The account ends in the master_id as hex: sixteen bytes of 0x0f give 32 digits.
  every.slots.push_back(Slot{1, KeystoreSlot{"Ostrel", "keyslots/0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"}, filled<24>(1),
                             Bytes(48, 1)});
  every.slots.push_back(Slot{5, PassphraseSlot{{65536, 3, 4}, filled<16>(2)}, filled<24>(2), Bytes(48, 2)});
  every.slots.push_back(Slot{6, RecoverySlot{filled<16>(3)}, filled<24>(3), Bytes(48, 3)});
  every.slots.push_back(Slot{7, FileSlot{"/home/u/.local/share/Ostrel/keyslots.key"}, filled<24>(4), Bytes(48, 4)});
  // Three wrapped bytes instead of 48 cover the reader's acceptance of any length.
  every.slots.push_back(Slot{9, ExternalSlot{filled<16>(5)}, filled<24>(5), Bytes(3, 5)});
  write("keyslots_header", "every-kind", every.encode());

  Header empty;
  write("keyslots_header", "no-slots", empty.encode());

  // Only the number differs, so the shape reads well and decoding gets as far as the version
  // check.
  Header other_version = every;
  other_version.version = 2;
  write("keyslots_header", "version-2", other_version.encode());

  // Half of the bytes end inside the item, so the CBOR reader itself fails, before any field is
  // checked.
  Bytes cut = every.encode();
  cut.resize(cut.size() / 2);
  write("keyslots_header", "cut-short", cut);
}

void credential_seeds() {
  // The map head promises three entries whatever the arguments; only the version and the two
  // lengths vary.
  auto record = [](int version, std::size_t pub, std::size_t sealed) {
    cb::Bytes out;
    cb::append_head(out, cb::kMap, 3);
    cb::append_text(out, "version");
    cb::append_integer(out, version);
    cb::append_text(out, "pubkey");
    cb::append_bytes(out, Bytes(pub, 0x11));
    cb::append_text(out, "sealed_seed");
    cb::append_bytes(out, Bytes(sealed, 0x22));
    return out;
  };
  write("keyslots_credential", "valid", record(1, 32, 72));
  write("keyslots_credential", "version-2", record(2, 32, 72));
  write("keyslots_credential", "empty-fields", record(1, 0, 0));
  cb::Bytes duplicate = record(1, 32, 72);
  // The first byte is the map head, and 0xa3 means three entries. Raising it to four makes the
  // pair appended below part of the map; otherwise it would be trailing bytes after a complete
  // item. The second pubkey is filled with 0x33 rather than 0x11, so the two values can be told
  // apart.
  duplicate[0] = 0xa4;
  cb::append_text(duplicate, "pubkey");
  cb::append_bytes(duplicate, Bytes(32, 0x33));
  write("keyslots_credential", "duplicate-field", duplicate);
  write("keyslots_credential", "not-a-map", cb::encode(cb::Value(cb::Array{1, 2})));
  write("keyslots_credential", "empty-file", {});
}

}  // namespace

int main(int argc, char** argv) {
  g_root = ostrel_fuzz::corpus_root(argc, argv);
  header_seeds();
  credential_seeds();
  return 0;
}
