// The gatekeeper daemon's reply line: any bytes up to the first newline. A
// result the reader accepts converts to CBOR that the codec's strict reader
// takes back unchanged, so the web UI can always decode the answer.
#include <nlohmann/json.hpp>

#include "backend/gatekeeper.h"
#include "common/fuzz/fuzz.h"

namespace cb = common::cbor;
namespace gk = ostrel_backend::gatekeeper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto newline = line.find('\n'); newline != std::string_view::npos) line = line.substr(0, newline + 1);
  auto result = gk::parse_reply(line);
  if (!result) return 0;
  cb::Value value = gk::json_to_cbor(*result);
  auto again = cb::decode(cb::encode(value));
  FUZZ_CHECK(again && *again == value);
  return 0;
}
