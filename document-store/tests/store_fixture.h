// A store over the in-memory persistence, a recording render handler and the
// fake signer, with helpers to build documents and read results.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "document-store/store.h"
#include "document-store/testing/fake_signing.h"
#include "document-store/testing/memory_persistence.h"
#include "document-store/testing/recording_render_handler.h"

namespace document_store::store_testing {

using cbor::Array;
using cbor::Map;
using cbor::Value;

inline Value bytes(std::initializer_list<std::uint8_t> b) { return Value(cbor::Bytes(b)); }
inline Value hash_value(const Hash& h) { return Value::bytes(h.span()); }

// Rules that let anyone change any field and delete the document.
inline Value open_rules() { return Map{{"*", "any"}, {"$delete", "any"}}; }
// Rules of a parent that let anyone create, change and delete children of `type`.
inline Value open_parent_rules(const std::string& type) {
  // Child rules are keyed by type, so a parent built for "note" holds no entry under $child for a
  // "comment".
  return Map{{"*", "any"},
             {"$delete", "any"},
             {"$child", Map{{type, Map{{"$create", "any"}, {"$delete", "any"}, {"*", "any"}}}}}};
}

// Unwraps a result inside helpers that return a value, where gtest's ASSERT macros cannot be used
// because they need a void function. The error's text goes into the failure report.
template <class T>
T must(std::expected<T, StoreError> result) {
  if (!result) ADD_FAILURE() << result.error().message();
  return std::move(*result);
}

// Success reads "ok", so a single EXPECT_EQ on the text covers both outcomes and shows the actual
// error when it differs.
inline std::string error_text(const std::expected<void, StoreError>& r) {
  return r ? std::string("ok") : r.error().message();
}
template <class T>
std::string error_text(const std::expected<T, StoreError>& r) {
  return r ? std::string("ok") : r.error().message();
}

// gtest builds a new fixture for each test, so no documents, renders or log entries carry over
// between tests.
class StoreFixture : public ::testing::Test {
 protected:
  std::shared_ptr<fakes::MemoryPersistence> persistence = std::make_shared<fakes::MemoryPersistence>();
  std::shared_ptr<fakes::RecordingRenderHandler> renders = std::make_shared<fakes::RecordingRenderHandler>();
  std::shared_ptr<fakes::FakeSigner> signer = std::make_shared<fakes::FakeSigner>();
  // Members are initialised in declaration order, so this must stay below the three objects it is
  // built from. They are shared with the store, which lets a test inspect what the store wrote or
  // rendered.
  DocumentStore store = DocumentStore(persistence).with_render_handler(renders).with_signer(signer);

  const cbor::Bytes alice{0xa1};
  const cbor::Bytes bob{0xb0};
  const cbor::Bytes luid{0x10};

  // A document of `alice` at time 1000 with open rules and `extra` entries.
  Document note(Map extra = {}) const {
    Map m{{"uid", Value(alice)}, {"time", 1000}, {"write", open_rules()}};
    // Extra entries are appended after uid, time and write, not merged into them, so pass other
    // keys here.
    for (auto& e : extra) m.push_back(std::move(e));
    return Document(Value(std::move(m)));
  }

  Hash insert(Document doc, const std::string& type = "note") { return must(store.insert(type, std::move(doc), luid)); }

  // Reads the persistence directly, not through the store. The outer result tells whether the
  // lookup worked, the inner optional whether a head exists; a missing head is recorded as a
  // failure and gives an empty StoredDoc.
  StoredDoc head(const Hash& h) {
    auto found = persistence->find_one(h);
    EXPECT_TRUE(found.has_value());
    EXPECT_TRUE(found->has_value()) << "no head " << h.to_hex();
    return found->value_or(StoredDoc{});
  }
  LogEntry log(const Hash& h) {
    auto found = persistence->get_log(h);
    EXPECT_TRUE(found.has_value());
    EXPECT_TRUE(found->has_value()) << "no log entry " << h.to_hex();
    return found->value_or(LogEntry{});
  }
  // The logged envelope, decoded.
  Document envelope(const Hash& h) {
    auto doc = Document::from_cbor(log(h).cbor);
    EXPECT_TRUE(doc.has_value());
    return doc.value_or(Document());
  }
  // The returned pointer leads into last_head_, so it holds only until the next call of field();
  // compare or copy the value first. A key that is absent gives null.
  const Value* field(const Hash& h, std::string_view key) {
    last_head_ = head(h);
    return last_head_.doc.get(key);
  }

  // For edits that must succeed: a refusal is recorded as a test failure. Use try_edit() when the
  // refusal itself is under test.
  EditOutcome edit(const Hash& h, Value update_map, const cbor::Bytes& uid) {
    auto update = Update::from_cbor_map(update_map);
    EXPECT_TRUE(update.has_value());
    return must(store.edit(Filter().by_hash(h), *update, uid));
  }
  std::expected<EditOutcome, StoreError> try_edit(const Hash& h, Value update_map, const cbor::Bytes& uid) {
    auto update = Update::from_cbor_map(update_map);
    // A malformed update map still counts as a test failure here; just the store's own verdict is
    // handed back.
    EXPECT_TRUE(update.has_value());
    return store.edit(Filter().by_hash(h), *update, uid);
  }

 private:
  // Keeps the document behind the pointer from field() alive, since head() returns a temporary
  // copy.
  StoredDoc last_head_;
};

}  // namespace document_store::store_testing
