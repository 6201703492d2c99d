// Document: one version of one stored record, a CBOR map whose reserved
// top-level keys carry the store's bookkeeping.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "document-store/cbor.h"
#include "document-store/hash.h"

namespace document_store {

// Reserved top-level keys.
namespace keys {
inline constexpr std::string_view kId = "_id";
inline constexpr std::string_view kType = "_type";
inline constexpr std::string_view kUid = "uid";
inline constexpr std::string_view kTime = "time";
inline constexpr std::string_view kParent = "parent";
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kPrev = "prev";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kShare = "share";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kCreatedAt = "createdAt";
inline constexpr std::string_view kUpdatedAt = "updatedAt";
inline constexpr std::string_view kSigned = "signed";
inline constexpr std::string_view kHash = "hash";
inline constexpr std::string_view kLuid = "luid";
}  // namespace keys

struct DocumentError {
  enum class Kind { NotAMap, Cbor };

  Kind kind = Kind::NotAMap;
  std::string text;  // Cbor: the cause ("decode: ..." from from_cbor)

  static DocumentError not_a_map() { return {Kind::NotAMap, {}}; }
  static DocumentError cbor(std::string text) { return {Kind::Cbor, std::move(text)}; }

  // "document must be a CBOR map at the top level" / "cbor: {}".
  std::string message() const;
  // NotAMap / Cbor("...") with the text as a quoted literal.
  std::string debug() const;
  bool operator==(const DocumentError&) const = default;
};

class Document {
 public:
  // The empty document.
  Document();
  // Wraps a map; a value of another kind is a programming error (asserted).
  explicit Document(cbor::Value map);
  explicit Document(cbor::Map entries);

  // Wraps `value`, refusing a non-map with NotAMap.
  static std::expected<Document, DocumentError> from_value(cbor::Value value);
  // Decodes the first CBOR item of `bytes` (nesting limited to 256 levels);
  // bytes after it are not examined.
  static std::expected<Document, DocumentError> from_cbor(std::span<const std::uint8_t> bytes);

  const cbor::Value& value() const { return value_; }
  const cbor::Map& entries() const { return value_.as_map(); }
  cbor::Map& entries() { return value_.as_map(); }
  cbor::Value into_value() && { return std::move(value_); }

  // The value of the first entry whose key is the text `key`.
  const cbor::Value* get(std::string_view key) const;
  cbor::Value* get(std::string_view key);
  // Replaces the first entry with that text key in place, or appends one.
  void set(std::string_view key, cbor::Value value);

  // Typed lookups of reserved keys; absent when the first entry with the key
  // is missing or holds the wrong kind or shape.
  std::optional<cbor::Bytes> uid() const;
  std::optional<Hash> prev() const;
  std::optional<Hash> root() const;
  std::optional<Hash> parent() const;
  std::optional<std::uint64_t> time() const;
  std::optional<std::string> doc_type() const;

  void set_uid(std::span<const std::uint8_t> uid);
  void set_doc_type(std::string_view type);

  // Canonical CBOR of the document without `_id`, `hash`, `luid`, `signed`.
  std::expected<cbor::Bytes, CborError> to_hashable_cbor() const;
  // SHA-256 of the hashable bytes.
  std::expected<Hash, CborError> compute_hash() const;

  friend bool operator==(const Document& a, const Document& b) { return a.value_ == b.value_; }

 private:
  std::optional<Hash> hash_field(std::string_view key) const;

  cbor::Value value_;
};

}  // namespace document_store
