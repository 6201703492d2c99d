// Where playback of each media file stopped, on this device only: the local
// table video_progress (hash text as the caller sent it, progress, duration,
// time of the last set) and video.progress.set, .get and .list, the last
// naming each file after the video post or comment that holds it.
#pragma once

#include <memory>

#include "backend/queries/conventions.h"

namespace ostrel_backend::video_progress {

// [hashHex: text, progress: number, opts?: {duration}] -> null
void set(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// [hashHex: text] -> the stored progress as a float, 0.0 when none
void get(RenderedDb& db, cbor::Value args, sdk::Reply reply);
// [opts?: {limit}] -> the newest positions past 0, each with its source
void list(RenderedDb& db, cbor::Value args, sdk::Reply reply);

// Registers video.progress.get, video.progress.set and video.progress.list,
// in this order; each call is a task of the task pool.
void register_endpoints(sdk::Server& server, const std::shared_ptr<RenderedDb>& db);

}  // namespace ostrel_backend::video_progress
