// Cost of the checks every write goes through: the JSON Schema check of a
// document, the diff of two versions (linear in array length, whatever a
// peer sends), and a whole write validation.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "document-store/schema_validator.h"
#include "document-store/validator.h"

namespace document_store {
namespace {

using cbor::Value;

// A document must have title and author, while tags and score may be absent.
TypeSchema note_schema() {
  TypeSchema s;
  s.name = "note";
  FieldSchema title;
  title.type = FieldKind::String;
  title.required = true;
  title.maxLength = 300;
  // Needs a first character that is not whitespace, so an empty title cannot match either.
  title.pattern = "^\\S";
  s.fields["title"] = title;
  FieldSchema author;
  author.type = FieldKind::Uid;
  author.required = true;
  s.fields["author"] = author;
  FieldSchema tag;
  tag.type = FieldKind::String;
  tag.maxLength = 40;
  FieldSchema tags;
  tags.type = FieldKind::Array;
  tags.items = Boxed<FieldSchema>(tag);
  s.fields["tags"] = tags;
  FieldSchema score;
  score.type = FieldKind::Number;
  score.minimum = 0.0;
  score.maximum = 10.0;
  s.fields["score"] = score;
  return s;
}

void BM_SchemaValidate(benchmark::State& state) {
  SchemaValidator validator;
  // After SkipWithError the timed loop below runs no iterations, so a failed registration reports
  // an error, not a timing.
  if (!validator.register_schema(note_schema())) state.SkipWithError("register failed");
  // Parsed once, outside the loop, so only validation is timed. The 64 hex digits spell 32 bytes.
  const auto doc = nlohmann::json::parse(R"({
    "title": "Minutes of the Tuesday meeting", "author": {"__buf": ")" + std::string(64, 'a') + R"("},
    "tags": ["work", "meetings", "2026"], "score": 7.5, "body": "free text that no field declares",
    "_type": "note", "time": 1700000000000})");
  for (auto _ : state) benchmark::DoNotOptimize(validator.validate("note", doc));
}
BENCHMARK(BM_SchemaValidate);

// Builds {"list": [0 .. n-1]} with the element at changed_at replaced by -1, a value no other
// element has. An index outside the range, such as -2, leaves the list unchanged. n must not be
// negative, because it is cast to an unsigned size.
Value array_of(std::int64_t n, std::int64_t changed_at) {
  cbor::Array a;
  a.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) a.emplace_back(i == changed_at ? -1 : i);
  return Value(cbor::Map{{Value("list"), Value(std::move(a))}});
}

// For n = 10 the versions differ only at index 5 (5 against -1), so the diff holds two changes, an
// ArrayRemove and an ArrayAdd, both at list[5].
void BM_DiffArray(benchmark::State& state) {
  const auto n = state.range(0);
  const Value old_value = array_of(n, -2);
  const Value new_value = array_of(n, n / 2);
  for (auto _ : state) benchmark::DoNotOptimize(Diff::compute(old_value, new_value));
  state.SetComplexityN(n);
}
// Runs n = 10, 100, 1000, 10000 and 100000, then fits a complexity curve to the timings.
BENCHMARK(BM_DiffArray)->RangeMultiplier(10)->Range(10, 100000)->Complexity();

void BM_ValidateWriteEdit(benchmark::State& state) {
  const cbor::Bytes alice(32, 0xa1);
  // The tags[2] changes find no rule of their own and fall back to "tags": the added element is
  // judged by "add", the removed one by "allow".
  cbor::Map write{{Value("title"), Value("uid")},
                  {Value("tags"), Value(cbor::Map{{Value("allow"), Value("uid")}, {Value("add"), Value("any")}})},
                  {Value("*"), Value("none")}};
  auto make = [&](std::string_view title, std::int64_t tag) {
    return Document(Value(cbor::Map{{Value("uid"), Value(alice)},
                                    {Value("title"), Value(title)},
                                    {Value("tags"), Value(cbor::Array{Value(1), Value(2), Value(tag)})},
                                    {Value("write"), Value(write)}}));
  };
  // Neither version has a parent, so validation takes the top-level edit path and never fetches
  // one.
  const Document old_doc = make("before", 3);
  const Document new_doc = make("after", 4);
  for (auto _ : state) {
    ParentLookup lookup;
    benchmark::DoNotOptimize(validate_write(&old_doc, &new_doc, write, alice, lookup));
  }
}
BENCHMARK(BM_ValidateWriteEdit);

}  // namespace
}  // namespace document_store
