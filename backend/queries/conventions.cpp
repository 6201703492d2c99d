/*
 * Query methods get their shared steps here: checking arguments, reading page options, turning
 * statement rows into typed values and starting each call as a task. Failures travel as
 * std::expected values, so a query body decides how to answer them. The row readers go by column
 * position, which ties each one to the column order of the SELECT it is used with. A registered
 * call moves its arguments and reply into the task, which then owns them until the body takes
 * them.
 */
#include "backend/queries/conventions.h"

#include <limits>

#include <fmt/format.h>

#include "app-base/tasks.h"
#include "document-store/internal/json.h"

namespace ostrel_backend {

// The map is walked as a list of pairs, so the search has to come before the append to avoid a
// second entry. If the key already occurs twice, the later one keeps its old value.
void set_cbor_entry(cbor::Map& entries, std::string_view key, cbor::Value value) {
  for (auto& [k, v] : entries) {
    if (k.is_text() && k.as_text() == key) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(cbor::Value(key), std::move(value));
}

cbor::Array doc_list_from_rows(std::vector<DocRow> rows) { return docs_from_rows(std::move(rows)); }

bool apply_paging_entry(const cbor::Value& key, const cbor::Value& value, Paging& paging, const Paging& defaults) {
  if (!key.is_text() || !value.is_integer()) return false;
  // Pointing at the member lets one assignment below serve both keys and take the default from the
  // same field.
  std::uint64_t Paging::*field = nullptr;
  if (key.as_text() == "limit") {
    field = &Paging::limit;
  } else if (key.as_text() == "skip") {
    field = &Paging::skip;
  } else {
    return false;
  }
  const std::optional<std::uint64_t> count = value.if_u64();
  // A rejected count overwrites what an earlier entry set: limit 10 followed by limit -1 ends at
  // defaults.limit, not at 10.
  paging.*field = count ? *count : defaults.*field;
  return true;
}

Paging paging_options(const cbor::Value& args) {
  const Paging defaults;
  Paging paging = defaults;
  const cbor::Array* list = args.if_array();
  // The empty check must precede front(), which is undefined on an empty array.
  if (list == nullptr || list->empty()) return paging;
  const cbor::Map* options = list->front().if_map();
  if (options == nullptr) return paging;
  for (const auto& [key, value] : *options) apply_paging_entry(key, value, paging, defaults);
  return paging;
}

sq::SqlValue bound_count(std::uint64_t count) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The comparison is made unsigned, before the cast: 50 stays 50, while 2^63 becomes 2^63 - 1.
  return static_cast<std::int64_t>(count > kMax ? kMax : count);
}

std::expected<std::pair<cbor::Bytes, cbor::Bytes>, std::string> two_byte_args(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return std::unexpected(std::string(kArgsMustBeArray));
  // The size test short-circuits, so the two elements are indexed only when they exist.
  if (list->size() < 2 || !(*list)[0].is_bytes() || !(*list)[1].is_bytes()) {
    return std::unexpected(std::string(kExpectedTwoBytes));
  }
  return std::pair((*list)[0].as_bytes(), (*list)[1].as_bytes());
}

// The span borrows the elements of `args` and copies nothing, so the caller must keep that value
// alive and unchanged while using it.
std::expected<std::span<const cbor::Value>, std::string> args_array(const cbor::Value& args) {
  const cbor::Array* list = args.if_array();
  if (list == nullptr) return std::unexpected(std::string(kArgsMustBeArray));
  return std::span<const cbor::Value>(*list);
}

std::expected<cbor::Bytes, std::string> first_bytes_arg(const cbor::Value& args) {
  auto list = args_array(args);
  if (!list) return std::unexpected(std::move(list.error()));
  if (list->empty() || !list->front().is_bytes()) return std::unexpected(std::string(kExpectedUid));
  return list->front().as_bytes();
}

std::expected<cbor::Value, std::string> decode_content(std::string_view content) {
  auto parsed = document_store::json_string_to_cbor(content);
  if (!parsed) return std::unexpected(fmt::format("decode: {}", parsed.error().message()));
  return std::move(*parsed);
}

// Expects the hash in column 0 and the content in column 1. The other readers start with this one,
// so their statements must begin with the same two columns; the first column that fails ends the
// read with its error.
std::expected<DocRow, sq::SqlError> read_doc_row(const sq::Statement& st) {
  auto hash = st.blob(0);
  if (!hash) return std::unexpected(std::move(hash.error()));
  auto content = st.text(1);
  if (!content) return std::unexpected(std::move(content.error()));
  return DocRow{std::move(*hash), std::move(*content)};
}

std::expected<WorkspaceRow, sq::SqlError> read_workspace_row(const sq::Statement& st) {
  auto doc = read_doc_row(st);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto name = st.optional_text(2);
  if (!name) return std::unexpected(std::move(name.error()));
  return WorkspaceRow{std::move(doc->hash), std::move(doc->content), std::move(*name)};
}

// The integer sits in column 2 and the name in column 3, whereas a workspace row has its name in
// column 2.
std::expected<DiscussionRow, sq::SqlError> read_discussion_row(const sq::Statement& st) {
  auto doc = read_doc_row(st);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto latest = st.integer(2);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto name = st.optional_text(3);
  if (!name) return std::unexpected(std::move(name.error()));
  return DiscussionRow{std::move(doc->hash), std::move(doc->content), *latest, std::move(*name)};
}

// Column 2 is the reply count, as the statement for a discussion's own comments selects it;
// count(*) gives 0, not NULL, when there are no replies.
std::expected<CommentRow, sq::SqlError> read_comment_row(const sq::Statement& st) {
  auto doc = read_doc_row(st);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto replies = st.integer(2);
  if (!replies) return std::unexpected(std::move(replies.error()));
  return CommentRow{std::move(doc->hash), std::move(doc->content), *replies};
}

// `db` must not be null, since each call dereferences it.
void register_query(sdk::Server& server, std::string method, std::shared_ptr<RenderedDb> db, QueryBody body) {
  server.register_method(std::move(method), [db = std::move(db), body](cbor::Value args, sdk::Reply reply) {
    // The handle is copied for each call because the method can be called again, and the copy
    // keeps the connection alive until the task ends. The lambda is mutable so that the arguments
    // and the reply can be moved out to the body.
    app_base::spawn_task([db, body, args = std::move(args), reply = std::move(reply)]() mutable {
      body(*db, std::move(args), std::move(reply));
    });
  });
}

}  // namespace ostrel_backend
