// The forum methods that write and read a forum's contributions:
// forum.post, forum.comment, forum.posts and forum.comments, and
// forum.withdraw, which marks an author's post, comment or statement
// withdrawn. Each body answers through `reply` exactly once and runs as a
// task of its own (registered by methods.h).
#pragma once

#include "app-base/signal_bus.h"
#include "backend/forums/forums.h"
#include "sdk/rpc_server.h"

namespace ostrel_backend::forums {

void post_method(DocumentStore& store, app_base::SignalBus& bus, const cb::Value& args, sdk::Reply& reply);
void comment_method(DocumentStore& store, app_base::SignalBus& bus, const cb::Value& args, sdk::Reply& reply);
// Newest first, a page of at most `limit` rows (1 to 200, default 50)
// older than `before`, stretched over every further row of the last row's
// creation time so that `before` set to it loses none; each row with the
// number of its post's comments in the whole forum.
void posts_method(DocumentStore& store, RenderedDb& db, const cb::Value& args, sdk::Reply& reply);
// Every comment of one post, oldest first.
void comments_method(DocumentStore& store, RenderedDb& db, const cb::Value& args, sdk::Reply& reply);
void withdraw_method(DocumentStore& store, app_base::SignalBus& bus, const cb::Value& args, sdk::Reply& reply);

}  // namespace ostrel_backend::forums
