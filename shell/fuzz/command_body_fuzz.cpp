// The readers of a command's body and headers: files_ingest_bytes' byte
// array, the header text rule and the percent-decoded file name. The first
// byte chooses raw or JSON; the rest is the body, and also a header value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app-base/command_body.h"
#include "shell/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool raw = (data[0] & 1) != 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto body = raw ? app_base::CommandBody::from_raw(std::vector<std::uint8_t>(rest.begin(), rest.end()))
                        : app_base::CommandBody::from_json(rest);
  auto bytes = shell::ingest_body_bytes(body);
  if (raw && (!bytes || bytes->size() != rest.size())) __builtin_trap();
  const shell::Headers headers = {{"X-File-Name", rest}, {"x-file-type", rest}};
  const std::string name = shell::decode_file_name(shell::header_text(headers, "x-file-name"));
  // A decoded name is never longer than what it came from.
  if (name.size() > rest.size()) __builtin_trap();
  (void)shell::header_text(headers, "x-file-type");
  return 0;
}
