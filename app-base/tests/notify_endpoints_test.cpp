// The notification methods: their arguments, which never fail, and what
// each does to the service.
#include "app-base/notify_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app-base/tests/notify_fake.h"
#include "app-base/tests/support.h"

namespace app_base::notifications {
namespace {

namespace cb = common::cbor;
using ::testing::ElementsAre;

// Wraps the items in the CBOR array that carries a method's arguments. The cases that test a value
// outside an array build a cb::Value directly.
cb::Value args(cb::Array items) { return cb::Value(std::move(items)); }

TEST(NotifyArgumentsTest, Viewing) {
  EXPECT_EQ(viewing_argument(args({cb::Bytes{1, 2}})), (Key{1, 2}));
  // An empty byte string is still a key, the empty one, and must stay distinct from no key at all.
  EXPECT_EQ(viewing_argument(args({cb::Bytes{}})), Key{});
  // Hex text is not decoded to a key, and bytes outside an argument array do not count either.
  for (const cb::Value& v : {args({}), args({"0102"}), args({cb::Value()}), args({7}), cb::Value(cb::Bytes{1})}) {
    EXPECT_EQ(viewing_argument(v), std::nullopt) << cb::diagnostic(v);
  }
}

TEST(NotifyArgumentsTest, Clicked) {
  // An integer that fits a signed 64-bit value keeps its low 32 bits: -1 becomes 4294967295 and
  // 0x1'0000'0003 becomes 3. Everything else falls back to 0.
  const std::pair<cb::Value, std::uint32_t> cases[] = {
      {args({5}), 5},
      {args({-1}), 4294967295u},
      {args({std::int64_t{0x1'0000'0003}}), 3},
      {args({std::numeric_limits<std::int64_t>::min()}), 0},
      {args({cb::Value(cb::i128(1) << 70)}), 0},
      {args({cb::Value(cb::i128(std::numeric_limits<std::int64_t>::max()) + 1)}), 0},
      {args({"5"}), 0},
      {args({}), 0},
      {cb::Value(5), 0},
  };
  for (const auto& [v, n] : cases) EXPECT_EQ(clicked_argument(v), n) << cb::diagnostic(v);
}

TEST(NotifyArgumentsTest, Test) {
  using Texts = std::pair<std::string, std::string>;
  EXPECT_EQ(test_arguments(args({}), "Ostrel"), Texts("Ostrel", "Test notification"));
  // The two texts fall back separately: the 7 gives way to the application name while "x" is kept.
  EXPECT_EQ(test_arguments(args({7, "x"}), "Ostrel"), Texts("Ostrel", "x"));
  EXPECT_EQ(test_arguments(args({"Hi", cb::Value()}), "Ostrel"), Texts("Hi", "Test notification"));
  EXPECT_EQ(test_arguments(cb::Value("Hi"), "Ostrel"), Texts("Ostrel", "Test notification"));
}

TEST(NotifyEndpointsTest, RegisteredInOrderAndAnsweredThroughTheService) {
  testing::FakePlatform fake;
  auto shell = std::make_shared<testing::FakeShell>();
  auto service = Notifications::create("Ostrel", {}, fake.platform);
  service->set_shell(shell);
  auto server = sdk::Server::create();
  service->register_endpoints(*server);
  EXPECT_THAT(server->method_names(), ElementsAre("notify.viewing", "notify.clicked", "notify.test"));

  app_base::testing::Session web(server);
  const Key key{0xaa, 0xbb};
  // Focus comes first, so that the viewing call alone completes the condition for withdrawal.
  service->set_focused(true);
  service->post(key, Notice{"T", "b", [](std::uint32_t) { return std::string(); }, 0});
  ASSERT_TRUE(fake.flush());
  web.call(1, "notify.viewing", args({cb::Bytes(key)}));  // withdraws at once
  web.call(2, "notify.viewing", args({"aabb"}));          // none: posts show again
  // The withdrawal runs before the next post, which would otherwise take
  // over the key's one notification in its place.
  ASSERT_TRUE(fake.flush());
  // The window is still focused, so this post is accepted because the text argument above left no
  // key viewed.
  EXPECT_TRUE(service->post(key, Notice{"T", "again", {}, 0}));
  // The text "5" is read as 0, which matches no notification, so this call just raises the window.
  web.call(3, "notify.clicked", args({"5"}));
  web.call(4, "notify.test", args({}));
  ASSERT_TRUE(fake.flush());
  EXPECT_THAT(web.frames(), ElementsAre(R"({"ack": 1, "data": null})", R"({"ack": 2, "data": null})",
                                        R"({"ack": 3, "data": true})", R"({"ack": 4, "data": null})"));
  // Numbers start at 2 and the two posts took 2 and 3, hence test-4.
  EXPECT_THAT(fake.calls(), ElementsAre("add aabb T|b", "remove aabb", "add aabb T|again",
                                        "add test-4 Ostrel|Test notification"));
  EXPECT_THAT(shell->raised, ElementsAre("main"));
}

}  // namespace
}  // namespace app_base::notifications
