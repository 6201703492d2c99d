// The typed lists: every channel a page at a time, newest first; and the
// albums, playlists and presentations an identity is a member of (or the
// children of one parent), newest first, each with the name of the
// workspace its parent refers to.
#pragma once

#include <memory>
#include <string_view>

#include "backend/queries/conventions.h"

namespace ostrel_backend {

// [opts?: {limit, skip}]; arguments of any other shape give the defaults.
void channel_list(RenderedDb& db, cbor::Value args, sdk::Reply reply);

// [uid: bytes, opts?: {parent}] over `table` (a plain identifier of the
// backend's own); database errors are answered as "{method}: {}".
void member_list_with_workspace(RenderedDb& db, std::string_view method, std::string_view table, cbor::Value args,
                                sdk::Reply reply);

}  // namespace ostrel_backend
