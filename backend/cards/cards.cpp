/*
 * Builds a card in two steps: projection_for turns a document type into field paths, and
 * derive_card reads the document through those paths and assembles the card's map. Nothing here
 * touches a store or keeps state between calls. A missing uid, title or public share means no card
 * at all, while an unusable optional field is merely left out.
 */
#include "backend/cards/cards.h"

#include <utility>

#include "backend/text.h"

namespace ostrel_backend::cards {

namespace {

constexpr std::size_t kSummaryLimit = 280;

bool has_key(const cbor::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (k.is_text() && k.as_text() == key) return true;
  }
  return false;
}

// A field the projection lacks and a path that leads nowhere both give null, so derive_card needs
// one check for either.
const cbor::Value* at(const cbor::Value& doc, const std::optional<std::string_view>& path) {
  return path ? lookup_path(doc, *path) : nullptr;
}

}  // namespace

std::optional<Projection> projection_for(std::string_view doc_type) {
  if (doc_type == "channel") {
    return Projection{"name", "description", "avatar", std::nullopt, std::nullopt, kSummaryLimit};
  }
  if (doc_type == "videoPost") {
    return Projection{"title", "description", "bannerImage", "tags", "videoFile.duration", kSummaryLimit};
  }
  return std::nullopt;
}

cbor::Array text_items(std::span<const cbor::Value> items) {
  cbor::Array texts;
  for (const cbor::Value& item : items) {
    if (item.is_text()) texts.push_back(item);
  }
  return texts;
}

const cbor::Value* lookup_path(const cbor::Value& doc, std::string_view path) {
  const cbor::Value* value = &doc;
  // For "videoFile.duration" the first pass finds the map under "videoFile" and cuts the path to
  // "duration"; the second finds no dot, so the piece is the whole rest and its value is returned.
  for (;;) {
    const std::size_t dot = path.find('.');
    const std::string_view piece = path.substr(0, dot);
    if (!value->is_map()) return nullptr;
    value = value->find(piece);
    if (value == nullptr || dot == std::string_view::npos) return value;
    path.remove_prefix(dot + 1);
  }
}

bool share_refs_parent(const cbor::Value& doc) {
  const cbor::Value* share = doc.find("share");
  if (share == nullptr || !share->is_map()) return false;
  const cbor::Value* ref = share->find("ref");
  return ref != nullptr && ref->is_text() && ref->as_text() == "parent";
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  // The ellipsis is one of the `limit` characters.
  if (limit == 0) return {};
  // A limit of 0 must have returned by now, since limit - 1 would wrap round to the largest
  // size_t.
  return text::truncate(text, limit - 1);
}

std::optional<cbor::Value> derive_card(const Projection& projection, std::span<const std::uint8_t> hash,
                                       const cbor::Value& doc, const cbor::Value* public_share) {
  if (public_share == nullptr) return std::nullopt;
  const cbor::Value* uid = doc.find("uid");
  if (uid == nullptr || !uid->is_bytes()) return std::nullopt;
  const cbor::Value* title = lookup_path(doc, projection.title);
  if (title == nullptr || !title->is_text()) return std::nullopt;
  const std::string_view trimmed_title = text::trim(title->as_text());
  if (trimmed_title.empty()) return std::nullopt;

  const cbor::Value* type = doc.find("_type");
  cbor::Map card{{"uid", *uid},
                 {"ref", cbor::Bytes(hash.begin(), hash.end())},
                 {"refType", type != nullptr && type->is_text() ? type->as_text() : std::string()}};
  // A parent that is not a 32-byte string is left out and the card is still made. card.ensure
  // finds the child cards of a gone document through this entry.
  if (const cbor::Value* parent = doc.find("parent"); parent != nullptr && parent->is_bytes() &&
                                                       parent->as_bytes().size() == 32) {
    card.emplace_back("parentRef", *parent);
  }
  card.emplace_back("title", std::string(trimmed_title));

  if (const cbor::Value* summary = at(doc, projection.summary); summary != nullptr && summary->is_text()) {
    // Trimming comes before the cut, so surrounding blanks don't use up the character limit.
    const std::string_view trimmed = text::trim(summary->as_text());
    if (!trimmed.empty()) card.emplace_back("summary", truncate_chars(trimmed, projection.summary_limit));
  }
  if (const cbor::Value* tags = at(doc, projection.tags); tags != nullptr && tags->is_array()) {
    cbor::Array texts = text_items(tags->as_array());
    if (!texts.empty()) card.emplace_back("tags", std::move(texts));
  }
  if (const cbor::Value* poster = at(doc, projection.poster); poster != nullptr && poster->is_map()) {
    const cbor::Map& entries = poster->as_map();
    // Only the presence of the three keys is checked, not their values; the poster map is then
    // copied whole, further keys included.
    if (has_key(entries, "hash") && has_key(entries, "name") && has_key(entries, "type")) {
      card.emplace_back("poster", *poster);
    }
  }
  if (const cbor::Value* duration = at(doc, projection.duration);
      duration != nullptr && (duration->is_integer() || duration->is_float())) {
    card.emplace_back("duration", *duration);
  }
  card.emplace_back("standard", "card@1");
  card.emplace_back("share", cbor::Map{{"public", *public_share}});
  card.emplace_back("write", cbor::Map{{"*", "uid"}, {"$delete", "uid"}});
  return cbor::Value(std::move(card));
}

}  // namespace ostrel_backend::cards
