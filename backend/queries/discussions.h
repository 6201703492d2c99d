// The profile and discussion queries: one profile by its identity, every
// profile, one discussion by its hash or by the document it hangs under,
// and the discussions of an identity (or under one parent), newest activity
// first, each with the time of its newest comment.
#pragma once

#include <memory>
#include <string_view>

#include "backend/queries/conventions.h"

namespace ostrel_backend {

// [uid: bytes] -> the profile's map, or null when the identity has none.
void profile_get(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// Arguments ignored -> every profile, in the table's order.
void profile_list(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// [hash: bytes] -> the discussion with latestMessageTime; 404 when absent.
void discussion_get(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// [parent: bytes] -> the (any) discussion under that document; 404 when absent.
void discussion_get_by_parent(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// [uid: bytes, opts?: {limit, skip, parent}] -> the discussions the identity
// is a member of (or every one under `parent`), ordered by the later of
// their newest comment and their own creation, newest first.
void discussion_list(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// The member form's statement as a walk of every discussion's members
// (?1 the uid's hex, ?2 limit, ?3 skip): what discussion.list answers from
// the member table, which tests and benchmarks hold it to.
std::string_view discussions_of_member_by_walk();

// profile.get, profile.list, discussion.list, discussion.get,
// discussion.getByParent, in this order.
void register_profile_and_discussion_methods(sdk::Server& server, const std::shared_ptr<RenderedDb>& db);

}  // namespace ostrel_backend
