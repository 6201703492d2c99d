// What the app origin serves: the embedded web UI in the program, a small
// table of its own in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// One answer of the app origin: the body (decompressed), its media type and
// any headers beyond the type (the content security policy, say).
struct ServedAsset {
  int status = 200;
  std::string mime;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The answer for a request's path (with its query, if any); nothing when
  // the origin has no such file.
  virtual std::optional<ServedAsset> serve(std::string_view path) const = 0;
};

}  // namespace shell
