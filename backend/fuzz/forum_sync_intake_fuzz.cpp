// A peer's answer to `forum.sync`, as CBOR bytes, taken in against a store
// that holds nothing and stores everything. Only versions that name the
// forum (or edit one taken earlier from the same answer) reach the store;
// the mark never goes back, and stays where it was for an answer that is
// not a list of sync items.
#include <unordered_set>

#include "backend/forums/sync.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
namespace ds = document_store;
namespace forums = ostrel_backend::forums;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = cb::decode(std::span<const std::uint8_t>(data, size));
  if (!answer) return 0;
  std::array<std::uint8_t, 32> key{};
  key.fill(0xf0);
  const common::Hash forum(key);
  constexpr std::uint64_t kSince = 100;
  std::unordered_set<common::Hash> genesis;
  const forums::IntakeStore store{
      .holds_root = [](const common::Hash&) { return false; },
      .inject = [&](ds::SyncItem item) {
        auto doc = cb::decode(item.data);
        FUZZ_CHECK(doc.has_value() && doc->is_map());
        const cb::Value* root = doc->find("root");
        if (root && root->is_bytes() && root->as_bytes().size() == 32) {
          std::array<std::uint8_t, 32> r{};
          std::copy(root->as_bytes().begin(), root->as_bytes().end(), r.begin());
          FUZZ_CHECK(genesis.contains(common::Hash(r)));
        } else {
          const cb::Value* f = doc->find("forum");
          FUZZ_CHECK(f && f->is_bytes() && f->as_bytes() == cb::Bytes(key.begin(), key.end()));
          genesis.insert(item.hash);
        }
        return ds::InjectOutcome::accepted();
      }};
  const forums::Intake got = forums::take_in_with(store, forum, kSince, *answer);
  FUZZ_CHECK(got.since >= kSince);
  if (!got.decoded) FUZZ_CHECK(got.since == kSince);
  return 0;
}
