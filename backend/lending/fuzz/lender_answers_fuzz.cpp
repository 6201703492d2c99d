// A lender's answers to `store.info` and `store.put.begin`, as any CBOR:
// read as integers of 0 ... 2^64 - 1 or 0, an answer that is no map as
// nothing, and `exists` only when it is the boolean true.
#include "backend/lending/remote_backup.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
using namespace ostrel_backend::lending;

namespace {

std::uint64_t unsigned_entry(const cb::Value& map, std::string_view key) {
  const cb::Value* v = map.find(key);
  return v != nullptr && v->if_u64() ? *v->if_u64() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!answer) return 0;
  const LenderUsage usage = read_lender_usage(*answer);
  const UploadStart start = read_upload_start(*answer);
  if (!answer->is_map()) {
    FUZZ_CHECK(usage == LenderUsage{});
    FUZZ_CHECK(start == UploadStart{});
    return 0;
  }
  FUZZ_CHECK(usage.quota == unsigned_entry(*answer, "quota"));
  FUZZ_CHECK(usage.used == unsigned_entry(*answer, "used"));
  FUZZ_CHECK(start.id == unsigned_entry(*answer, "id"));
  const cb::Value* exists = answer->find("exists");
  FUZZ_CHECK(start.exists == (exists != nullptr && *exists == cb::Value(true)));
  return 0;
}
