#include "app-base/webui_log.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log.h"

namespace app_base {

namespace {

using nlohmann::json;

std::string text_member(const json& record, const char* key, std::string fallback) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A text argument as it stands; anything else in compact JSON.
std::string argument_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Whatever could end the line or rewrite what is on screen, as \uXXXX: the
// C0 controls but tab (line breaks included: one record, one line), DEL,
// the C1 controls (U+0080 to U+009F, two bytes in UTF-8) and the line and
// paragraph separators U+2028 and U+2029 (three bytes).
std::string escape_controls(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const auto next = [&](std::size_t k) { return i + k < line.size() ? static_cast<unsigned char>(line[i + k]) : 0; };
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += fmt::format("\\u{:04x}", byte);
    } else if (byte == 0xc2 && next(1) >= 0x80 && next(1) < 0xa0) {
      out += fmt::format("\\u{:04x}", next(1));
      i += 1;
    } else if (byte == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      out += next(2) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> webui_log_line(const CommandBody& payload) {
  if (payload.kind == CommandBody::Kind::Raw) {
    return std::unexpected(std::string("webui_log expects JSON payload, got raw bytes"));
  }
  // The web view hands over JSON it has parsed itself; anything that is not
  // an object is read as one with no members.
  json record = json::parse(payload.json, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) record = json::object();

  const std::string level = text_member(record, "level", "log");
  const std::string msg = text_member(record, "msg", "");
  std::string line;
  auto args = record.find("args");
  if (args != record.end() && args->is_array() && !args->empty()) {
    std::string joined;
    for (std::size_t i = 0; i < args->size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += argument_text((*args)[i]);
    }
    line = fmt::format("[webui:{}] {} {}", level, msg, joined);
  } else {
    line = fmt::format("[webui:{}] {}", level, msg);
  }
  return escape_controls(line);
}

std::expected<void, std::string> webui_log_impl(const CommandBody& payload) {
  auto line = webui_log_line(payload);
  if (!line) return std::unexpected(line.error());
  common::log_line(*line);
  return {};
}

}  // namespace app_base
