// The card of a document: the small public summary of a channel or video
// post that an identity's peers may see when the document is shared
// publicly. Pure derivation from the document and the public share that
// applies to it; storing, replacing or deleting the card is the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/cbor.h"

namespace ostrel_backend::cards {

namespace cbor = common::cbor;

// Where a document type keeps what its card shows: dotted field paths into
// the document (see lookup_path), and the most characters a summary keeps.
struct Projection {
  std::string_view title;
  std::optional<std::string_view> summary;
  std::optional<std::string_view> poster;
  std::optional<std::string_view> tags;
  std::optional<std::string_view> duration;
  std::size_t summary_limit = 0;
};

// The projection of "channel" or "videoPost" (exact names); none for every
// other type, which has no card.
std::optional<Projection> projection_for(std::string_view doc_type);

// The card content of `doc`, whose hash is `hash` (32 bytes), under the
// public share value `public_share`: {uid, ref, refType, parentRef?, title,
// summary?, tags?, poster?, duration?, standard, share, write}. None when
// there is no public share, no byte-string uid, or no title text that is
// non-empty once trimmed of White_Space.
std::optional<cbor::Value> derive_card(const Projection& projection, std::span<const std::uint8_t> hash,
                                       const cbor::Value& doc, const cbor::Value* public_share);

// Whether the document takes its sharing from its parent: its share is a
// map with the entry "ref" holding the text "parent".
bool share_refs_parent(const cbor::Value& doc);

// Copies of the text elements of `items`, in their order; the card's tags.
cbor::Array text_items(std::span<const cbor::Value> items);

// The value at a dotted path, each piece a text key of a nested map from
// the top level down; none when a piece is missing or a step is no map.
const cbor::Value* lookup_path(const cbor::Value& doc, std::string_view path);

// `text` when it has at most `limit` characters (Unicode scalar values);
// else its first limit - 1 characters and "…", exactly `limit` in all.
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace ostrel_backend::cards
