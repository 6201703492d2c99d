// Canonical encoding and hashing of a document-sized map (about 4 KiB).
#include <benchmark/benchmark.h>

#include "common/cbor.h"
#include "common/hash.h"

namespace {

using namespace common::cbor;

// A map shaped like a stored document: reserved keys, text fields, a
// nested list of small maps and some bytes, about 4 KiB encoded.
Value sample_document() {
  // Keys go in out of canonical order (shorter first, then by bytes) at both levels, so
  // canonicalize has to sort: uid, body, time, _type, score, title, comments outside, and at, by,
  // text inside each comment.
  Map doc;
  doc.emplace_back(Value("_type"), Value("discussion"));
  doc.emplace_back(Value("uid"), Value(Bytes(32, 0xab)));
  doc.emplace_back(Value("time"), Value(1765000000000ULL));
  doc.emplace_back(Value("title"), Value(std::string(120, 't')));
  doc.emplace_back(Value("body"), Value(std::string(1500, 'b')));
  Array comments;
  for (int i = 0; i < 40; ++i) {
    // Encodes to 51 bytes: 1 of map head, 26 for text, 12 for at, 12 for by.
    Map c;
    c.emplace_back(Value("text"), Value(std::string(20, 'c')));
    c.emplace_back(Value("at"), Value(1765000000000LL + i));
    c.emplace_back(Value("by"), Value(Bytes(8, static_cast<std::uint8_t>(i))));
    comments.emplace_back(std::move(c));
  }
  doc.emplace_back(Value("comments"), Value(std::move(comments)));
  doc.emplace_back(Value("score"), Value(0.25));
  return Value(std::move(doc));
}

void BM_CanonicalEncode(benchmark::State& state) {
  const Value doc = sample_document();
  // Sorting entries moves bytes but adds none, so this length also holds for the canonical output.
  const std::size_t size = encode(doc).size();
  for (auto _ : state) {
    // canonicalize takes its argument by value: each pass copies doc and sorts afresh, and the
    // copy counts in the time.
    Bytes out = encode(canonicalize(doc));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["doc_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CanonicalEncode);

void BM_CanonicalEncodeAndHash(benchmark::State& state) {
  const Value doc = sample_document();
  const std::size_t size = encode(doc).size();
  for (auto _ : state) {
    Bytes out = encode(canonicalize(doc));
    common::Hash h = common::Hash::of_bytes(out);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CanonicalEncodeAndHash);

// Encodes once, outside the loop, to time hashing alone over as many bytes as
// BM_CanonicalEncodeAndHash hashes.
void BM_Sha256Only(benchmark::State& state) {
  const Bytes data = encode(sample_document());
  for (auto _ : state) {
    common::Hash h = common::Hash::of_bytes(data);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256Only);

void BM_Decode(benchmark::State& state) {
  const Bytes data = encode(sample_document());
  for (auto _ : state) {
    // The decoded tree is freed at the end of each pass, so its release is timed too.
    auto v = decode(data);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Decode);

}  // namespace
