// What the admission sweep reads from outside: an invite version's logged
// bytes as a peer sent them, and a rendered row's content text. The input
// is the length of the version bytes (two bytes, big-endian), those bytes,
// then the content text. An acceptance is only ever found in an edit that sets "accepted"
// and that the invitee signed; json_buf gives bytes only for {"__buf": hex}
// whose hex they spell.
#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/invites/invites.h"
#include "backend/rows.h"
#include "common/fuzz/fuzz.h"
#include "document-store/domain.h"

namespace invites = ostrel_backend::invites;
namespace ds = document_store;
namespace cb = common::cbor;

namespace {

const cb::Bytes kInvitee(32, 0x1e);

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void check_acceptance(const cb::Bytes& bytes) {
  ds::LogEntry version;
  version.cbor = bytes;
  version.time = 7;
  version.signed_ = std::vector<ds::Signature>{ds::Signature{kInvitee, std::nullopt, "ed25519", {}, std::nullopt}};
  const auto found = invites::acceptance_of(version, kInvitee);
  const auto by_other = invites::acceptance_of(version, cb::Bytes(32, 0x2f));
  FUZZ_CHECK(!by_other.has_value());
  if (!found) return;
  FUZZ_CHECK(found->time == 7);
  auto doc = ds::Document::from_cbor(bytes);
  FUZZ_CHECK(doc.has_value());
  const cb::Value* update = doc->get("update");
  FUZZ_CHECK(update != nullptr && update->is_map());
  const cb::Value* set = update->find("$set");
  FUZZ_CHECK(set != nullptr && set->is_map());
  const cb::Value* status = set->find("status");
  FUZZ_CHECK(status != nullptr && status->is_text() && status->as_text() == "accepted");
  if (found->profile_hash) {
    const cb::Value* profile = set->find("profileHash");
    FUZZ_CHECK(profile != nullptr && profile->is_bytes() && profile->as_bytes() == *found->profile_hash);
  }
}

void check_json_buf(const std::string& text) {
  const nlohmann::json content = nlohmann::json::parse(text, nullptr, false);
  if (content.is_discarded()) return;
  (void)invites::invite_fields(content);
  if (!content.is_object()) {
    FUZZ_CHECK(!invites::json_buf(content, "context").has_value());
    return;
  }
  for (const auto& [key, value] : content.items()) {
    const auto bytes = invites::json_buf(content, key);
    if (!bytes) continue;
    FUZZ_CHECK(value.is_object() && value.contains("__buf") && value["__buf"].is_string());
    FUZZ_CHECK(ostrel_backend::hex_encode(*bytes) == lower(value["__buf"].get<std::string>()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t length = std::min<std::size_t>(size - 2, (std::size_t{data[0]} << 8) | data[1]);
  const std::uint8_t* split = data + 2 + length;
  check_acceptance(cb::Bytes(data + 2, split));
  check_json_buf(std::string(reinterpret_cast<const char*>(split), size - 2 - length));
  return 0;
}
