// The body of a web-view command as the web view delivered it: raw bytes
// (an ArrayBuffer or typed array on the page's side) or a JSON value, kept
// as its text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app_base {

struct CommandBody {
  enum class Kind { Raw, Json };
  Kind kind = Kind::Raw;
  std::vector<std::uint8_t> raw;  // Raw
  std::string json;               // Json: the JSON text

  static CommandBody from_raw(std::vector<std::uint8_t> bytes) { return {Kind::Raw, std::move(bytes), {}}; }
  static CommandBody from_json(std::string text) { return {Kind::Json, {}, std::move(text)}; }
};

}  // namespace app_base
