/*
 * Answers the two file RPC methods. Each registered handler returns at once after moving its
 * arguments and reply into a pool task, where a blocking function checks the CBOR arguments, works
 * on the shared store and sends one reply. Ingest asks the gate before the path is read; lookup
 * tries the metadata first and then the blob itself. The store must be handed over before a call
 * gets that far, since store() stops the program without it.
 */
#include "backend/files/methods.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "app-base/tasks.h"
#include "common/hex.h"

namespace backend::files {

namespace cb = common::cbor;

// Calls itself for array items and object values, so stack depth follows the nesting of the input.
cb::Value json_value_to_cbor(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
      return cb::Value(value.get<bool>());
    case T::number_integer:
      return cb::Value(static_cast<long long>(value.get<std::int64_t>()));
    case T::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // 9223372036854775807 stays an integer; 9223372036854775808 becomes a double, and larger
      // values may be rounded to the nearest one.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return cb::Value(static_cast<double>(n));
      }
      return cb::Value(static_cast<unsigned long long>(n));
    }
    case T::number_float:
      return cb::Value(value.get<double>());
    case T::string:
      return cb::Value(value.get<std::string>());
    case T::array: {
      cb::Array out;
      out.reserve(value.size());
      for (const auto& item : value) out.push_back(json_value_to_cbor(item));
      return cb::Value(std::move(out));
    }
    case T::object: {
      // Sorts pointers rather than copies of the values; they stay valid because the input is not
      // changed meanwhile. "Z" comes before "a", as bytes are compared, not letters.
      std::vector<std::pair<std::string, const nlohmann::json*>> entries;
      for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &it.value());
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      cb::Map out;
      for (const auto& [key, item] : entries) out.emplace_back(cb::Value(key), json_value_to_cbor(*item));
      return cb::Value(std::move(out));
    }
    // Null lands here, and so do the library's binary and discarded kinds.
    default:
      return cb::Value(cb::Null{});
  }
}

namespace {

cb::Value meta_map(const FileMeta& meta) {
  return cb::Value(cb::Map{{"hash", meta.hash}, {"name", meta.name}, {"type", meta.type}, {"size", meta.size}});
}

void answer_file(const AppFiles& app, const cb::Value& args, sdk::Reply& reply) {
  if (!args.is_array()) return reply.error_msg(400, "args must be array");
  const cb::Array& list = args.as_array();
  if (list.empty() || !(list[0].is_text() || list[0].is_bytes())) return reply.error_msg(400, "expected [hash]");
  // A hash sent as bytes becomes hex text, two digits a byte, so 32 bytes give 64 digits.
  const std::string hash = list[0].is_text() ? list[0].as_text() : common::hex_encode(list[0].as_bytes());
  auto blobs = store(app);
  // Metadata and content are looked up separately: metadata without its blob is still answered,
  // with content false.
  const bool held = blobs->has(hash);
  if (auto meta = blobs->read_meta(hash)) {
    nlohmann::json object = {{"hash", meta->hash}, {"name", meta->name}, {"type", meta->type}, {"size", meta->size}};
    cb::Value map = json_value_to_cbor(object);
    // Appended after the conversion, so content follows the sorted keys hash, name, size, type.
    map.as_map().emplace_back(cb::Value("content"), cb::Value(held));
    return reply.send(std::move(map));
  }
  // A blob without metadata is still reported, with an empty name, the default type, and size 0 if
  // its info cannot be had.
  if (held) {
    const auto info = blobs->info(hash);
    return reply.send(cb::Value(cb::Map{{"hash", hash},
                                        {"name", ""},
                                        {"type", kDefaultType},
                                        {"size", info ? info->plaintext_len : std::uint64_t{0}},
                                        {"content", true}}));
  }
  reply.error_msg(404, "File not found (meta missing)");
}

void answer_ingest(const AppFiles& app, const cb::Value& args, sdk::Reply& reply) {
  if (!args.is_array()) return reply.error_msg(400, "args must be array");
  const cb::Array& list = args.as_array();
  if (list.empty() || !list[0].is_text()) return reply.error_msg(400, "expected [path: string]");
  const std::filesystem::path path(list[0].as_text());
  // The gate must come before the ingest, so that a refused path is never opened. Without a gate
  // this check is skipped.
  if (auto gate = app.ingest_gate()) {
    if (auto refused = gate->refuse(path)) return reply.error_msg(400, *refused);
  }
  auto meta = ingest_path_streaming(*store(app), path);
  if (!meta) return reply.error_msg(400, meta.error());
  reply.send(meta_map(*meta));
}

}  // namespace

void register_file_methods(sdk::Server& server, std::shared_ptr<AppFiles> app) {
  server.register_method("file.ingest", [app](cb::Value args, sdk::Reply reply) {
    // The task's own copy of the shared pointer keeps the services alive until it ends; mutable
    // lets it use the moved-in reply.
    app_base::spawn_task([app, args = std::move(args), reply = std::move(reply)]() mutable {
      answer_ingest(*app, args, reply);
    });
  });
  server.register_method("file", [app](cb::Value args, sdk::Reply reply) {
    app_base::spawn_task([app, args = std::move(args), reply = std::move(reply)]() mutable {
      answer_file(*app, args, reply);
    });
  });
}

}  // namespace backend::files
