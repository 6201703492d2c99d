// One level of a comment tree, a page at a time: the replies to a comment,
// the root-level comments, or the top-level comments of one discussion (the
// "parent" option), ordered by creation time and optionally bounded by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/queries/conventions.h"

namespace ostrel_backend {

// The options of comment.tree as read from its second argument.
struct CommentTreeOptions {
  Paging paging{0, 100};
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> after;
  bool ascending = false;
  std::optional<cbor::Bytes> parent;
  bool operator==(const CommentTreeOptions&) const = default;
};

// Walks a non-empty options map in order, later entries winning; entries of
// unknown keys or of another value type than their key takes change nothing.
CommentTreeOptions comment_tree_options(const cbor::Value& options);

// Which comments a call lists: those answering one comment, those with
// neither replyTo nor parent, or those of one parent without replyTo.
enum class CommentLevel { Replies, Root, UnderParent };

// The statement text of a level with the options' time bounds and direction
// written in (the only values formatted into it; the rest are bound).
std::string comment_tree_sql(CommentLevel level, const CommentTreeOptions& options);

// [first?: bytes | null, opts?: map] -> the comments of one level.
void comment_tree(RenderedDb& db, cbor::Value args, sdk::Reply reply);

}  // namespace ostrel_backend
