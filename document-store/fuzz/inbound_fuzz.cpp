// Versions that arrive from other nodes: the input is an array of sync
// items, taken into an empty store one by one as sync hands them over (its
// verifier accepts every signature, so that the merge behind the checks is
// reached). The items survive their map form unchanged; a version once
// accepted is logged under the hash of its bytes, and offering it again is
// answered "already present" without a change to the store.
#include <memory>

#include "common/fuzz/fuzz.h"
#include "document-store/store.h"
#include "document-store/sync_item.h"
#include "document-store/testing/memory_persistence.h"

namespace ds = document_store;
namespace cb = common::cbor;

namespace {

class AcceptAll final : public ds::Verifier {
 public:
  ds::VerifyOutcome verify(std::span<const std::uint8_t>, const ds::Hash&, const ds::Signature&,
                           std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return ds::VerifyOutcome::Valid;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto items = ds::decode_sync_items(std::span<const std::uint8_t>(data, size));
  if (!items) return 0;
  auto reread = ds::decode_sync_items(ds::encode_sync_items(*items));
  FUZZ_CHECK(reread.has_value() && *reread == *items);

  auto persistence = std::make_shared<ds::fakes::MemoryPersistence>();
  ds::DocumentStore store = ds::DocumentStore(persistence).with_verifier(std::make_shared<AcceptAll>());
  const cb::Bytes luid(32, 0x01);
  for (ds::SyncItem& item : *items) {
    const ds::Hash hash = ds::Hash::of_bytes(item.data);
    const ds::InjectOutcome first = store.inject(item, luid);
    if (!first.is_accepted()) continue;
    auto logged = persistence->get_log(hash);
    FUZZ_CHECK(logged.has_value() && logged->has_value() && (*logged)->cbor == item.data);
    const ds::InjectOutcome second = store.inject(item, luid);
    FUZZ_CHECK(second.kind() == ds::InjectOutcome::Kind::AlreadyPresent);
  }
  return 0;
}
