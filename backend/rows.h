// Small pure helpers the backend's handlers share: hex text of byte
// strings, the conversion of rendered rows into the maps the list methods
// answer with, and the reading of numbers that peers wrote.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cbor.h"

namespace ostrel_backend {

namespace cbor = common::cbor;

// Two lower-case hex digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Either case is read. Errors: "hex length not even" (checked first, whatever
// the characters), "invalid hex"; never a partial result.
std::expected<cbor::Bytes, std::string> hex_decode(std::string_view text);

// A floating-point number as a signed 64-bit integer, truncated toward zero.
// Numbers in documents come from peers, so every double has an answer: NaN
// gives 0 and values beyond the range give the nearest end of it.
std::int64_t saturating_i64(double value);

// A rendered row as the list queries select it: the row's hash column and
// its content, the document's JSON form (byte strings as {"__buf": hex}).
struct DocRow {
  cbor::Bytes hash;
  std::string content;
};

// A row joined with the name of its workspace; none for a NULL column.
struct WorkspaceRow {
  cbor::Bytes hash;
  std::string content;
  std::optional<std::string> workspace_name;
};

struct DiscussionRow {
  cbor::Bytes hash;
  std::string content;
  std::int64_t latest_message_time = 0;
  std::optional<std::string> workspace_name;
};

// A discussion's comment with the number of comments answering it.
struct CommentRow {
  cbor::Bytes hash;
  std::string content;
  std::int64_t reply_count = 0;
};

// {"hash": hash} followed by every entry of `content` in its order; a
// content that is not a map gives {"hash": hash} alone.
cbor::Value doc_with_hash(cbor::Bytes hash, cbor::Value content);

// doc_with_hash, then "latestMessageTime" appended unless the content
// already has an entry of that name, which is kept as it is.
cbor::Value discussion_with_latest(cbor::Bytes hash, cbor::Value content, std::int64_t latest_message_time);

// The reply arrays of the list methods, one map per row in row order. A row
// whose content does not parse as JSON is left out without a message; the
// others still answer.
cbor::Array docs_from_rows(std::vector<DocRow> rows);
// As docs_from_rows, with "workspaceName" appended last when the row has one
// (an empty name included).
cbor::Array docs_from_rows_with_workspace(std::vector<WorkspaceRow> rows);
// discussion_with_latest per row, then "workspaceName" as above.
cbor::Array discussions_from_rows(std::vector<DiscussionRow> rows);
// doc_with_hash per row, then "replyCount" with the row's count; an entry
// of that name in the content gets the count instead of a second entry.
cbor::Array comments_from_rows(std::vector<CommentRow> rows);

// The "duration" option of video.progress.set: the first entry of that name
// whose value is a number (an integer as the nearest double); entries of
// another kind are passed over. None when no entry qualifies.
std::optional<double> video_progress_duration(const cbor::Map& options);

}  // namespace ostrel_backend
