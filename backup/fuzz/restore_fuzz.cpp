// The documents restore over a record stream sealed from the input under
// the fixed key: every input reaches the Ds decoder and the import passes
// of a store in memory, and the rest of the stream is read as the files
// phase reads it.
#include "backup/fuzz/read_all.h"
#include "backup/restore.h"
#include "backup/testing/fixture.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ds = document_store;
  static const backup::testing::SealedHeader header = backup::testing::make_header(backup::fuzz::fixed_key());
  const backup::Bytes file = backup::testing::seal(header, std::span<const std::uint8_t>(data, size));
  backup::MemorySource src(file);
  auto reader = backup::BackupReader::open(src, backup::fuzz::fixed_key());
  if (!reader) return 0;
  ds::DocumentStore store = ds::DocumentStore(std::make_shared<ds::fakes::MemoryPersistence>())
                                .with_verifier(std::make_shared<ds::fakes::FakeVerifier>());
  std::uint64_t reports = 0;
  auto result = backup::restore(store, *reader, [&](const backup::BackupProgress&) { ++reports; });
  if (!result) return 0;
  const backup::RestoreStats& s = result->stats;
  FUZZ_CHECK(reports >= 2);
  FUZZ_CHECK(s.unknown_signers.size() <= s.refused.size());
  FUZZ_CHECK(s.accepted + s.duplicate + s.refused.size() <= reader->counted().ds);
  for (;;) {
    auto rec = reader->next_record();
    if (!rec || rec->kind == backup::BackupRecord::Kind::None) break;
  }
  return 0;
}
