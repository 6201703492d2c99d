// Writes the generated seeds of this module's fuzz entry points:
//   fuzz_seeds_document_store <module>/fuzz/corpus
// The JSON seeds are written by hand; updates and inbound versions are made
// with the store itself, so that they start the fuzzer on well-formed input.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fuzz/seeds.h"
#include "document-store/store.h"
#include "document-store/sync_item.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"

namespace ds = document_store;
namespace cb = common::cbor;
namespace fs = std::filesystem;
using cb::Map;
using cb::Value;

namespace {

// Set first thing in main; write reads it, so no seed may be written before that.
fs::path g_root;

void write(const std::string& target, const std::string& name, const cb::Bytes& bytes) {
  ostrel_fuzz::write_seed(g_root, target, name, bytes);
}

void write_text(const std::string& target, const std::string& name, const std::string& text) {
  write(target, name, cb::Bytes(text.begin(), text.end()));
}

void json_seeds() {
  const char* const seeds[][2] = {
      {"object", R"({"title":"x","n":1,"f":1.5,"ok":true,"none":null,"list":[1,"a",[]]})"},
      {"buffer", R"({"__buf":"00ff10"})"},
      {"bad-buffer", R"({"__buf":"0g"})"},
      {"repeated-key", R"({"a":1,"a":2,"b":{"a":3}})"},
      {"numbers", R"([0,-0,1e308,-1e-308,18446744073709551615,18446744073709551616,-9223372036854775809,0.1])"},
      {"unicode", R"(["\u00e9\ud83d\ude00","\u0000"])"},
      {"nested", R"([[[[[[[[[[{"a":[{"b":[]}]}]]]]]]]]]])"},
      {"trailing", R"({"a":1} x)"},
  };
  for (const auto& s : seeds) write_text("document_store_json", s[0], s[1]);
}

void update_seeds() {
  // The updates below are written to fit this document: n is the number for $inc, tags the list
  // for the array operators and sub the nested map. The path new.deep names something it lacks.
  const Value doc = Map{{"title", "x"}, {"n", 1}, {"tags", cb::Array{"a", "b"}}, {"sub", Map{{"k", 2}}}};
  const std::vector<std::pair<std::string, Value>> updates = {
      {"set", Map{{"$set", Map{{"title", "y"}, {"sub.k", 3}, {"new.deep", true}}}}},
      {"unset", Map{{"$unset", Map{{"title", ""}, {"sub.k", ""}}}}},
      {"inc", Map{{"$inc", Map{{"n", 5}}}}},
      {"push", Map{{"$push", Map{{"tags", "c"}}}}},
      {"pull", Map{{"$pull", Map{{"tags", "a"}}}, {"$pullAll", Map{{"tags", cb::Array{"b"}}}}}},
      {"add-to-set", Map{{"$addToSet", Map{{"tags", Map{{"$each", cb::Array{"a", "z"}}}}}}}},
      {"at-form", Map{{"@set", Map{{"sub:k", 9}}}}},
      {"delete", Map{{"$delete", true}}},
      {"restore", Map{{"$restore", true}}},
      {"positional", Map{{"$set", Map{{"tags.$", "q"}}}}},
  };
  for (const auto& [name, update] : updates) {
    // The two items are joined without a separator: a CBOR item shows where it ends, and the fuzz
    // entry point decodes the document first and takes the update from the bytes after it.
    cb::Bytes bytes = cb::encode(doc);
    cb::append(bytes, update);
    write("document_store_update", name, bytes);
  }
}

void inbound_seeds() {
  auto persistence = std::make_shared<ds::fakes::MemoryPersistence>();
  ds::DocumentStore store =
      ds::DocumentStore(persistence).with_signer(std::make_shared<ds::fakes::FakeSigner>());
  const cb::Bytes alice(32, 0xa1);
  const cb::Bytes luid(32, 0x01);
  const Value rules = Map{{"*", "any"}, {"$delete", "any"}};
  auto genesis = store.insert(
      "note", ds::Document(Value(Map{{"uid", Value(alice)}, {"time", 1000}, {"write", rules}, {"title", "x"}})),
      luid);
  ostrel_fuzz::must(genesis.has_value(), "insert");
  std::vector<ds::Hash> versions{*genesis};
  const std::vector<Value> edits = {
      Map{{"$set", Map{{"title", "y"}}}},
      Map{{"$push", Map{{"list", 1}}}},
  };
  // Edits are stamped 2000 and 3000, both after the genesis at 1000.
  std::uint64_t time = 2000;
  for (const Value& e : edits) {
    auto update = ds::Update::from_cbor_map(e);
    // Both edits select by the genesis hash, not by the hash of the edit before.
    auto outcome = store.edit_at(ds::Filter().by_hash(*genesis), *update, alice, time);
    ostrel_fuzz::must(outcome.has_value(), "edit");
    versions.push_back(outcome->hash);
    time += 1000;
  }
  std::vector<ds::SyncItem> items;
  // The outer result of get_log tells whether the lookup worked and the inner one whether an entry
  // exists, hence two dereferences; the hashes come from the store itself.
  for (const ds::Hash& h : versions) items.push_back(ds::DocumentStore::change_to_sync_item(**persistence->get_log(h)));

  write("document_store_inbound", "genesis", ds::encode_sync_items(std::span(items).first(1)));
  write("document_store_inbound", "in-order", ds::encode_sync_items(items));
  // Puts the second edit first and the genesis last, so that edits arrive ahead of the version
  // they started from.
  std::vector<ds::SyncItem> reversed(items.rbegin(), items.rend());
  write("document_store_inbound", "edits-first", ds::encode_sync_items(reversed));
  // A copy of the genesis, so that items stays as it was; the span over this one object saves
  // building a vector.
  ds::SyncItem unsigned_item = items[0];
  unsigned_item.signed_.reset();
  unsigned_item.received_at.reset();
  write("document_store_inbound", "unsigned", ds::encode_sync_items(std::span(&unsigned_item, 1)));
  write("document_store_inbound", "empty", ds::encode_sync_items({}));
}

}  // namespace

int main(int argc, char** argv) {
  g_root = ostrel_fuzz::corpus_root(argc, argv);
  json_seeds();
  update_seeds();
  inbound_seeds();
  return 0;
}
