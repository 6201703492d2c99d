// The app's credential file, app-credential.cbor, read from a state folder.
// A file that reads gives a record that, written back in the writer's form
// ({version: 1, pubkey, sealed_seed}), reads to the same record.
#include <filesystem>
#include <fstream>

#include "common/cbor.h"
#include "common/fuzz/fuzz.h"
#include "keyslots/app_secrets.h"

namespace cb = common::cbor;
namespace fs = std::filesystem;

namespace {

void put(std::span<const std::uint8_t> bytes) {
  std::ofstream(ostrel_fuzz::scratch_folder() / keyslots::secrets::kCredentialFile, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  put(std::span<const std::uint8_t>(data, size));
  auto read = keyslots::secrets::read_credential_file(ostrel_fuzz::scratch_folder());
  if (!read) return 0;
  FUZZ_CHECK(read->has_value());
  const keyslots::secrets::CredentialFile& record = **read;

  cb::Bytes written;
  cb::append_head(written, cb::kMap, 3);
  cb::append_text(written, "version");
  cb::append_integer(written, 1);
  cb::append_text(written, "pubkey");
  cb::append_bytes(written, record.pubkey);
  cb::append_text(written, "sealed_seed");
  cb::append_bytes(written, record.sealed_seed);
  put(written);
  auto again = keyslots::secrets::read_credential_file(ostrel_fuzz::scratch_folder());
  FUZZ_CHECK(again.has_value() && again->has_value());
  FUZZ_CHECK((*again)->pubkey == record.pubkey && (*again)->sealed_seed == record.sealed_seed);
  return 0;
}
