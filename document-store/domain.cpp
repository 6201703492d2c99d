/*
 * Wraps one CBOR map and gives it keyed reads, in-place writes and a content hash. Both factories
 * settle that the value is a map before construction, and the other methods rely on it. Typed
 * reads go through get, which sees the first entry with a key, and answer absent rather than
 * failing. Two routes produce the hashable content, one into a buffer and one straight into
 * SHA-256; they share the key filter and the size limit, so they must change together.
 */
#include "document-store/domain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "common/crypto.h"
#include "document-store/internal/debug_text.h"

namespace document_store {

std::string DocumentError::message() const {
  switch (kind) {
    case Kind::NotAMap: return "document must be a CBOR map at the top level";
    case Kind::Cbor: return fmt::format("cbor: {}", text);
  }
  return {};
}

std::string DocumentError::debug() const {
  switch (kind) {
    case Kind::NotAMap: return "NotAMap";
    case Kind::Cbor: return "Cbor(" + debug_quote(text) + ")";
  }
  return {};
}

Document::Document() : value_(cbor::Map{}) {}

// Callers must have checked the kind, as from_value and from_cbor do: the assert is gone when
// NDEBUG is defined.
Document::Document(cbor::Value map) : value_(std::move(map)) { assert(value_.is_map()); }

Document::Document(cbor::Map entries) : value_(std::move(entries)) {}

std::expected<Document, DocumentError> Document::from_value(cbor::Value value) {
  if (!value.is_map()) return std::unexpected(DocumentError::not_a_map());
  return Document(std::move(value));
}

std::expected<Document, DocumentError> Document::from_cbor(std::span<const std::uint8_t> bytes) {
  cbor::DecodeOptions options;
  options.max_depth = cbor::kMaxDepth;
  auto decoded = cbor::decode_prefix(bytes, options);
  if (!decoded) return std::unexpected(DocumentError::cbor("decode: " + decoded.error().message));
  if (!decoded->first.is_map()) return std::unexpected(DocumentError::not_a_map());
  return Document(std::move(decoded->first));
}

const cbor::Value* Document::get(std::string_view key) const { return value_.find(key); }

cbor::Value* Document::get(std::string_view key) { return value_.find(key); }

void Document::set(std::string_view key, cbor::Value value) {
  // With repeated keys only the first entry changes: setting a to 3 in {a:1, a:2} leaves {a:3,
  // a:2}, and get then answers 3.
  if (cbor::Value* existing = value_.find(key)) {
    *existing = std::move(value);
    return;
  }
  entries().emplace_back(cbor::Value(key), std::move(value));
}

std::optional<cbor::Bytes> Document::uid() const {
  const cbor::Value* v = get(keys::kUid);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return v->as_bytes();
}

std::optional<Hash> Document::hash_field(std::string_view key) const {
  const cbor::Value* v = get(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  // from_bytes has the last word: a byte string it does not take as a hash reads as absent too.
  return Hash::from_bytes(v->as_bytes());
}

std::optional<Hash> Document::prev() const { return hash_field(keys::kPrev); }
std::optional<Hash> Document::root() const { return hash_field(keys::kRoot); }
std::optional<Hash> Document::parent() const { return hash_field(keys::kParent); }

std::optional<std::uint64_t> Document::time() const {
  const cbor::Value* v = get(keys::kTime);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  return v->if_u64();
}

std::optional<std::string> Document::doc_type() const {
  const cbor::Value* v = get(keys::kType);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return v->as_text();
}

void Document::set_uid(std::span<const std::uint8_t> uid) { set(keys::kUid, cbor::Value::bytes(uid)); }

void Document::set_doc_type(std::string_view type) { set(keys::kType, cbor::Value::text(type)); }

namespace {

bool left_out_of_hash(const cbor::Value& key) {
  const std::string* k = key.if_text();
  // A key that is not text stays in the hash, even if its bytes spell one of these names.
  return k != nullptr &&
         (*k == keys::kId || *k == keys::kSigned || *k == keys::kHash || *k == keys::kLuid);
}

// Encodes canonically straight from the document, leaving the excluded
// keys out as it goes: no copy of the document is made.
std::expected<void, CborError> append_hashable(cbor::Bytes& out, const cbor::Value& doc) {
  const std::size_t start = out.size();
  cbor::append_canonical(out, doc, left_out_of_hash);
  // 16,777,216 bytes pass and 16,777,217 are refused; by then the refused bytes are already in the
  // buffer, which the caller has to discard.
  if (out.size() - start > kMaxCanonicalSize) return std::unexpected(CborError::oversized(out.size() - start));
  return {};
}

}  // namespace

std::expected<cbor::Bytes, CborError> Document::to_hashable_cbor() const {
  // Sized as the last document encoded on this thread: one allocation when
  // documents are alike.
  thread_local std::size_t expected_size = 1024;
  cbor::Bytes out;
  out.reserve(expected_size);
  if (auto written = append_hashable(out, value_); !written) return std::unexpected(std::move(written.error()));
  // The cap keeps one huge document from making later calls on this thread reserve as much: after
  // 3,000,000 bytes, the next call reserves 1,048,576. A refused document leaves the estimate
  // alone.
  expected_size = std::min<std::size_t>(out.size(), std::size_t{1} << 20);
  return out;
}

std::expected<Hash, CborError> Document::compute_hash() const {
  // One pass: the canonical writer hands its bytes to SHA-256 as it goes,
  // through a small buffer that stays in the cache. One digest context per
  // thread, reused.
  thread_local common::crypto::Sha256 sha;
  const std::size_t size = cbor::stream_canonical(
      value_, left_out_of_hash,
      [](void* context, const std::uint8_t* data, std::size_t n) {
        static_cast<common::crypto::Sha256*>(context)->update(std::span(data, n));
      },
      &sha);
  const common::crypto::Sha256Digest digest = sha.finish();
  // Runs ahead of the size check, so a refused document leaves no state behind for the next hash
  // on this thread.
  sha.reset();
  if (size > kMaxCanonicalSize) return std::unexpected(CborError::oversized(size));
  return Hash(digest);
}

}  // namespace document_store
