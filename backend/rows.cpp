#include "backend/rows.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/hex.h"
#include "document-store/internal/json.h"

namespace ostrel_backend {

std::string hex_encode(std::span<const std::uint8_t> bytes) { return common::hex_encode(bytes); }

std::expected<cbor::Bytes, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("hex length not even");
  auto bytes = common::hex_decode(text);
  if (!bytes) return std::unexpected("invalid hex");
  return std::move(*bytes);
}

std::int64_t saturating_i64(double value) {
  using limits = std::numeric_limits<std::int64_t>;
  if (std::isnan(value)) return 0;
  // -2^63 is exact as a double; 2^63 is the first double beyond the range.
  constexpr double kTop = 9223372036854775808.0;
  if (value >= kTop) return limits::max();
  if (value < -kTop) return limits::min();
  return static_cast<std::int64_t>(value);
}

cbor::Value doc_with_hash(cbor::Bytes hash, cbor::Value content) {
  cbor::Map out;
  cbor::Map* entries = content.if_map();
  out.reserve(1 + (entries != nullptr ? entries->size() : 0));
  out.emplace_back(cbor::Value("hash"), cbor::Value(std::move(hash)));
  if (entries != nullptr) {
    for (auto& entry : *entries) out.push_back(std::move(entry));
  }
  return cbor::Value(std::move(out));
}

cbor::Value discussion_with_latest(cbor::Bytes hash, cbor::Value content, std::int64_t latest_message_time) {
  cbor::Value out = doc_with_hash(std::move(hash), std::move(content));
  if (out.find("latestMessageTime") == nullptr) {
    out.as_map().emplace_back(cbor::Value("latestMessageTime"), cbor::Value(latest_message_time));
  }
  return out;
}

namespace {

// The row's content as CBOR; none for text that is not JSON. The text is
// released at once: a long list holds one copy of each row, not two.
std::optional<cbor::Value> parse_content(std::string& content) {
  auto parsed = document_store::json_string_to_cbor(content);
  std::string().swap(content);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// One reply map per row whose content parses, built by `build` from the row
// and its parsed content, in row order.
template <typename Row, typename Build>
cbor::Array replies_from_rows(std::vector<Row>& rows, Build build) {
  cbor::Array out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    auto content = parse_content(row.content);
    if (content) out.push_back(build(row, std::move(*content)));
  }
  return out;
}

cbor::Value with_workspace_name(cbor::Value reply, std::optional<std::string>& name) {
  if (name) reply.as_map().emplace_back(cbor::Value("workspaceName"), cbor::Value(std::move(*name)));
  return reply;
}

}  // namespace

cbor::Array docs_from_rows(std::vector<DocRow> rows) {
  return replies_from_rows(rows, [](DocRow& row, cbor::Value content) {
    return doc_with_hash(std::move(row.hash), std::move(content));
  });
}

cbor::Array docs_from_rows_with_workspace(std::vector<WorkspaceRow> rows) {
  return replies_from_rows(rows, [](WorkspaceRow& row, cbor::Value content) {
    return with_workspace_name(doc_with_hash(std::move(row.hash), std::move(content)), row.workspace_name);
  });
}

cbor::Array discussions_from_rows(std::vector<DiscussionRow> rows) {
  return replies_from_rows(rows, [](DiscussionRow& row, cbor::Value content) {
    return with_workspace_name(
        discussion_with_latest(std::move(row.hash), std::move(content), row.latest_message_time),
        row.workspace_name);
  });
}

cbor::Array comments_from_rows(std::vector<CommentRow> rows) {
  return replies_from_rows(rows, [](CommentRow& row, cbor::Value content) {
    cbor::Value out = doc_with_hash(std::move(row.hash), std::move(content));
    // The count is ours to say: one a peer wrote into the content is replaced.
    if (cbor::Value* kept = out.find("replyCount")) {
      *kept = cbor::Value(row.reply_count);
    } else {
      out.as_map().emplace_back(cbor::Value("replyCount"), cbor::Value(row.reply_count));
    }
    return out;
  });
}

std::optional<double> video_progress_duration(const cbor::Map& options) {
  for (const auto& [key, value] : options) {
    if (!key.is_text() || key.as_text() != "duration") continue;
    if (value.is_float()) return value.as_float();
    // Every integer a CBOR item carries (up to 128 bits) lies within the
    // doubles, so this conversion is defined and rounds to the nearest.
    if (value.is_integer()) return static_cast<double>(value.as_integer());
  }
  return std::nullopt;
}

}  // namespace ostrel_backend
