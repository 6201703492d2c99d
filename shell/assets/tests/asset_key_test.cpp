/*
 * Checks how a request target becomes a table key, pair by pair, and then the order of the four
 * lookup candidates built from that key. The pairs fix the order of steps: the cut at '?' or '#'
 * comes before percent-decoding, so "/a?x#y" gives "/a" while "/%3F" gives "/?".
 */
#include "shell/assets/asset_key.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(AssetKey, ReducesRequestPaths) {
  // One trailing '/' is dropped, and before decoding: "/a/b//" keeps one of its two, and "/%2F"
  // becomes "//" instead of the entry document.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"/?q=1", "/index.html"},
      {"/#frag", "/index.html"},
      {"/a/b", "/a/b"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b//", "/a/b/"},
      {"//a", "//a"},
      {"///a", "///a"},
      {"/a?x#y", "/a"},
      {"/a#y?x", "/a"},
      {"/a%20b", "/a b"},
      {"/a%2fb", "/a/b"},
      {"/%2F", "//"},
      {"/%2F%2Fa", "///a"},
      {"/a%2", "/a%2"},
      {"/a%zz", "/a%zz"},
      {"/a%", "/a%"},
      {"/%25", "/%"},
      {"/%3F", "/?"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%C3x", "/\xEF\xBF\xBDx"},
      {"/%E2%82", "/\xEF\xBF\xBD"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},                    // nor an overlong form
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"/\xFF", "/\xEF\xBF\xBD"},
  };
  for (const auto& [request, key] : cases) EXPECT_EQ(asset_key(request), key) << request;
}

TEST(AssetKey, CandidatesInRuleOrder) {
  const auto c = lookup_candidates("/dashboard/?x");
  EXPECT_EQ(c[0], "/dashboard");
  EXPECT_EQ(c[1], "/dashboard.html");
  EXPECT_EQ(c[2], "/dashboard/index.html");
  EXPECT_EQ(c[3], "/index.html");
}

}  // namespace
}  // namespace shell
