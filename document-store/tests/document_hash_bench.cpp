// Canonical encoding and hashing of a 4 KiB document, in bytes per second,
// and compute_hash (one pass) and encoding then hashing (two) against
// OpenSSL's SHA-256 over the very bytes they hash.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>

#include "document-store/domain.h"
#include "document-store/tests/bench_ratio.h"

namespace document_store {
namespace {

// A document shaped like the application's: reserved keys, short texts,
// numbers, a byte string and a nested list of small maps; about 4 KiB.
Document make_document() {
  Document d;
  d.set_doc_type("comment");
  d.set_uid(cbor::Bytes(32, 0x11));
  d.set("time", cbor::Value(1'700'000'000'000ull));
  d.set("parent", cbor::Value(cbor::Bytes(32, 0x22)));
  d.set("title", cbor::Value("A title of moderate length"));
  cbor::Array items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(cbor::Value(cbor::Map{{"id", i},
                                          {"text", cbor::Value(std::string(72, static_cast<char>('a' + i % 26)))},
                                          {"done", i % 2 == 0},
                                          {"score", 0.5 * i}}));
  }
  d.set("items", cbor::Value(std::move(items)));
  return d;
}

void BM_ToHashableCbor(benchmark::State& state) {
  const Document d = make_document();
  const std::size_t size = d.to_hashable_cbor()->size();
  for (auto _ : state) benchmark::DoNotOptimize(d.to_hashable_cbor());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["doc_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ToHashableCbor);

void BM_ComputeHash(benchmark::State& state) {
  const Document d = make_document();
  const std::size_t size = d.to_hashable_cbor()->size();
  for (auto _ : state) benchmark::DoNotOptimize(d.compute_hash());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ComputeHash);

// The limit: SHA-256 alone over the canonical bytes. The aim: hashing a
// document costs at most 1/0.7 of hashing its bytes.
void BM_ComputeHashVsSha256(benchmark::State& state) {
  const Document d = make_document();
  const cbor::Bytes bytes = *d.to_hashable_cbor();
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  bench::RatioTimer timer(state);
  timer.aim_at_least(0.7);
  for (auto _ : state) {
    timer.path([&] { benchmark::DoNotOptimize(d.compute_hash()); });
    timer.limit([&] {
      SHA256(bytes.data(), bytes.size(), digest);
      benchmark::DoNotOptimize(digest);
    });
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ComputeHashVsSha256);

// Encoding into a buffer, then hashing it (two passes), against the same
// limit: what compute_hash did before it hashed while encoding.
void BM_EncodeThenHashVsSha256(benchmark::State& state) {
  const Document d = make_document();
  const cbor::Bytes bytes = *d.to_hashable_cbor();
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  bench::RatioTimer timer(state);
  for (auto _ : state) {
    timer.path([&] { benchmark::DoNotOptimize(Hash::of_bytes(*d.to_hashable_cbor())); });
    timer.limit([&] {
      SHA256(bytes.data(), bytes.size(), digest);
      benchmark::DoNotOptimize(digest);
    });
  }
}
BENCHMARK(BM_EncodeThenHashVsSha256);

}  // namespace
}  // namespace document_store
