// Shape checks that keep what is validated equal to what is stored.
//
// Validation and lookups read the first of several equal keys, while heads
// and rendered rows are kept as JSON, where the last one wins, where a map
// whose only key is "__buf" reads back as a byte string, and where an
// integer beyond 64 bits reads back as a double. A document
// with such maps would be checked as one thing and stored as another, so
// the store refuses them.
#pragma once

#include <optional>
#include <string>

#include "document-store/cbor.h"

namespace document_store {

// Why `value` cannot be stored faithfully, or nothing when it can: the first
// map (in document order) that repeats a text key, or whose only entry has
// the text key "__buf", or the first integer outside the signed and unsigned
// 64-bit ranges (JSON keeps it as a double, so the head would disagree with
// its own log). The text names the place as a dotted path ("the document"
// for the top level). Walks without recursion.
std::optional<std::string> unfaithful_map_reason(const cbor::Value& value);

// Why the JSON form that heads are kept in cannot hold `value` at all (a
// tag, a non-text map key, ...), or nothing when it can. Versions are
// logged before their head is saved, so an edit must be refused on this
// before it is logged: once in the log, every replay would fail on it.
std::optional<std::string> unstorable_reason(const cbor::Value& value);

}  // namespace document_store
