// The sweep's member reader over a rendered row's content text as a peer's
// document made it: any text gives profile hashes (each the bytes the hex
// of a member's profileHash spells) or nothing, and never fails.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/invites/sweep.h"
#include "backend/rows.h"
#include "common/fuzz/fuzz.h"

namespace invites = ostrel_backend::invites;
namespace cb = common::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const cb::Bytes luid(32, 0x1d);
  std::vector<invites::MemberProfile> found;
  invites::add_member_profiles(content, luid, found);
  if (found.empty()) return 0;
  const nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object() && doc["members"].is_array());
  std::vector<std::string> spelled;
  for (const auto& member : doc["members"]) {
    if (!member.is_object() || !member.contains("profileHash")) continue;
    const auto& profile = member["profileHash"];
    if (profile.is_object() && profile.contains("__buf") && profile["__buf"].is_string()) {
      spelled.push_back(profile["__buf"].get<std::string>());
    }
  }
  FUZZ_CHECK(found.size() <= spelled.size());
  for (const auto& member : found) {
    FUZZ_CHECK(member.luid == luid);
    const std::string hex = ostrel_backend::hex_encode(member.profile);
    bool spelled_by_one = false;
    for (const std::string& text : spelled) {
      if (text.size() != hex.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < hex.size() && same; ++i) same = std::tolower(text[i]) == hex[i];
      spelled_by_one = spelled_by_one || same;
    }
    FUZZ_CHECK(spelled_by_one);
  }
  return 0;
}
