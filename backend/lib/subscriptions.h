// Which channels an identity subscribes to, and the video posts newest
// first, all of them or one channel's, a page at a time: read-only lists
// over the rendered subscription and videoPost tables.
#pragma once

#include <memory>

#include "backend/queries/conventions.h"

namespace ostrel_backend::subscriptions {

// [uid: bytes] -> the identity's subscriptions, newest first
void subscription_list(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// [uid: bytes, channelHash: bytes] -> {subscribed, hash?}
void subscription_check(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// [opts?: {limit, skip, parent}]; arguments of any other shape give every
// post with the default page.
void video_post_list(RenderedDb& db, cbor::Value args, sdk::Reply reply);

}  // namespace ostrel_backend::subscriptions
