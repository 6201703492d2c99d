// The notification service over a server in memory: folding, suppression
// while the key is viewed in the focused window, withdrawal, and the
// user's clicks and dismissals.
#include "app-base/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app-base/tests/notify_fake.h"

namespace app_base::notifications {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Five bytes, one more than the log's short form shows, so "deadbeef" in a line and "deadbeef01"
// in a call can be told apart.
const Key kKey{0xde, 0xad, 0xbe, 0xef, 0x01};
const std::string kId = "deadbeef01";

// The callback makes the line that is added once posts fold, such as "2 new".
Notice notice(std::string body, std::int64_t position = 0) {
  return Notice{"Title", std::move(body), [](std::uint32_t n) { return fmt::format("{} new", n); }, position};
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { service->set_shell(shell); }

  testing::FakePlatform fake;
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::vector<Key> clicks;
  // Declared after fake, whose platform it takes while the fixture is being built.
  std::shared_ptr<Notifications> service =
      Notifications::create("Ostrel", [this](const Key& key) { clicks.push_back(key); }, fake.platform);
};

TEST_F(NotifyTest, FoldsRepeatedPostsAndReplacesTheKeysNotification) {
  for (const char* body : {"one", "two", "three"}) {
    EXPECT_TRUE(service->post(kKey, notice(body)));
    // Lets the add finish before the next post, so that the key has a shown notification to
    // replace and the log can name its number.
    ASSERT_TRUE(fake.flush());
  }
  // The first post shows its body alone; later ones add the folded count on a second line, under
  // the same identifier.
  EXPECT_THAT(fake.calls(), ElementsAre("add deadbeef01 Title|one", "add deadbeef01 Title|two\n2 new",
                                        "add deadbeef01 Title|three\n3 new"));
  // The number in brackets is that of the notification being replaced. Numbering starts at 2.
  EXPECT_THAT(fake.lines(), ElementsAre("[notify] show deadbeef (replaces None): Title",
                                        "[notify] show deadbeef (replaces Some(2)): Title",
                                        "[notify] show deadbeef (replaces Some(3)): Title"));
  EXPECT_EQ(service->count(kKey), 3u);
  EXPECT_EQ(fake.backend->set_ups, 1);
}

TEST_F(NotifyTest, ViewedKeyInTheFocusedWindowIsNotShown) {
  service->set_viewing(kKey);
  service->set_focused(true);
  // A suppressed post returns false and is not counted, which is why the count after the unfocused
  // post below is 1 and not 2.
  EXPECT_FALSE(service->post(kKey, notice("hidden")));
  EXPECT_EQ(service->count(kKey), 0u);
  EXPECT_TRUE(service->post(Key{1}, notice("other key")));

  // The key is still viewed; losing focus alone is enough for its posts to show again.
  service->set_focused(false);
  EXPECT_TRUE(service->post(kKey, notice("unfocused")));
  EXPECT_EQ(service->count(kKey), 1u);
  ASSERT_TRUE(fake.flush());
  EXPECT_THAT(fake.calls(), ElementsAre("add 01 Title|other key", "add deadbeef01 Title|unfocused"));
}

TEST_F(NotifyTest, FocusingWhileViewingWithdrawsTheKeysNotification) {
  service->set_viewing(kKey);
  service->post(kKey, notice("seen soon"));
  // The notification must have been added before it can be withdrawn, and the log is emptied so
  // that the lines below belong to the withdrawal.
  ASSERT_TRUE(fake.flush());
  (void)fake.lines();
  service->set_focused(true);
  ASSERT_TRUE(fake.flush());
  // The first line comes from the request to close number 2, the second from the job that removes
  // it by its identifier.
  EXPECT_THAT(fake.lines(), ElementsAre("[notify] close deadbeef (id 2)", "[notify] closed 2 (deadbeef01)"));
  EXPECT_THAT(fake.calls(), ElementsAre("add deadbeef01 Title|seen soon", "remove deadbeef01"));
  EXPECT_EQ(service->count(kKey), 0u);

  // Viewing another key while focused withdraws that one at once.
  service->set_focused(false);
  service->post(Key{7}, notice("x"));
  ASSERT_TRUE(fake.flush());
  // The viewed key is still kKey here, so focus alone leaves the notification of key 7 in place
  // until the next call.
  service->set_focused(true);
  service->set_viewing(Key{7});
  ASSERT_TRUE(fake.flush());
  EXPECT_THAT(fake.calls(), ElementsAre("add 07 Title|x", "remove 07"));
}

TEST_F(NotifyTest, AcknowledgeClearsUpToTheNewestPosition) {
  service->post(kKey, notice("a", 100));
  service->post(kKey, notice("b", 50));  // older: the newest stays 100
  ASSERT_TRUE(fake.flush());
  // One short of the newest position, 100, so both posts stay counted. An acknowledgement clears
  // the whole key or nothing; it does not subtract single posts.
  service->acknowledge(kKey, 99);
  EXPECT_EQ(service->count(kKey), 2u);
  service->acknowledge(kKey, 100);
  EXPECT_EQ(service->count(kKey), 0u);
  service->acknowledge(Key{9}, 1000);  // no entry: nothing
  ASSERT_TRUE(fake.flush());
  // calls() also empties the record, so the check after the fresh post sees that post alone.
  EXPECT_EQ(fake.calls().back(), "remove deadbeef01");

  // Cleared: the next post starts again with the body alone.
  service->post(kKey, notice("fresh"));
  ASSERT_TRUE(fake.flush());
  EXPECT_THAT(fake.calls(), ElementsAre("add deadbeef01 Title|fresh"));
}

TEST_F(NotifyTest, DismissalForgetsTheKeyUnlessANewerPostTookIt) {
  service->post(kKey, notice("one"));
  ASSERT_TRUE(fake.flush());
  // The backend answers by identifier, and the service drops the key before respond returns, so no
  // flush is needed.
  fake.respond(kId, false);
  EXPECT_EQ(service->count(kKey), 0u);
  service->post(kKey, notice("alone again"));
  ASSERT_TRUE(fake.flush());
  // The second text has no "2 new" line, which shows that the dismissal reset the count.
  EXPECT_THAT(fake.calls(), ElementsAre("add deadbeef01 Title|one", "add deadbeef01 Title|alone again"));

  // The dismissal of notification 4 arrives while it is still being added:
  // the key does not show it yet, so the key stays.
  fake.hold(true);
  // The count rises to 2 as soon as the post is made, while its add is still blocked on the queue.
  service->post(kKey, notice("newer"));
  fake.respond(kId, false);
  // Must come before the flush, whose job waits behind the blocked add.
  fake.hold(false);
  ASSERT_TRUE(fake.flush());
  EXPECT_EQ(service->count(kKey), 2u);
  EXPECT_TRUE(clicks.empty());
}

TEST_F(NotifyTest, ClickBringsTheWindowForwardAndReportsTheKey) {
  service->post(kKey, notice("hello"));
  ASSERT_TRUE(fake.flush());
  fake.respond(kId, true);
  // The callback runs inside respond, on the test's own thread, so clicks can be read without a
  // flush.
  EXPECT_THAT(clicks, ElementsAre(kKey));
  EXPECT_THAT(shell->raised, ElementsAre("main"));
  EXPECT_EQ(service->count(kKey), 0u);
  ASSERT_TRUE(fake.flush());
  // The record was answered: clearing the key finds nothing to withdraw.
  EXPECT_THAT(fake.calls(), ElementsAre("add deadbeef01 Title|hello"));

  // A second answer to the same notification is ignored.
  fake.respond(kId, true);
  EXPECT_EQ(clicks.size(), 1u);
}

TEST_F(NotifyTest, ClickOnATestNotificationReportsNoKey) {
  service->show({}, std::nullopt, "Ostrel", "Test notification");
  ASSERT_TRUE(fake.flush());
  // Without a key the identifier is built from the notification's number, and the log shows "-" in
  // place of the key.
  EXPECT_THAT(fake.calls(), ElementsAre("add test-2 Ostrel|Test notification"));
  EXPECT_THAT(fake.lines(), ElementsAre("[notify] show - (replaces None): Ostrel"));
  fake.respond("test-2", true);
  EXPECT_THAT(shell->raised, ElementsAre("main"));
  EXPECT_TRUE(clicks.empty());
}

TEST_F(NotifyTest, ClickedBySequenceNumber) {
  service->post(kKey, notice("hello"));
  ASSERT_TRUE(fake.flush());
  service->clicked(99);  // matches no key: only the window
  EXPECT_THAT(shell->raised, ElementsAre("main"));
  EXPECT_TRUE(clicks.empty());
  // 2 is the number of the first notification, which leads back to its key.
  service->clicked(2);
  EXPECT_THAT(clicks, ElementsAre(kKey));
  EXPECT_EQ(shell->raised.size(), 2u);
  ASSERT_TRUE(fake.flush());
  // Unlike a click reported by the backend, this one leaves the notification unanswered, so
  // clearing the key withdraws it.
  EXPECT_EQ(fake.calls().back(), "remove deadbeef01");
}

TEST_F(NotifyTest, FailedAddLeavesNothingToWithdraw) {
  // Set before the first post, while no add can be reading it.
  fake.backend->failure = "no permission";
  service->post(kKey, notice("lost"));
  ASSERT_TRUE(fake.flush());
  service->clear(kKey);
  ASSERT_TRUE(fake.flush());
  // There is no close line: after the failed add, clear finds no notification recorded for the
  // key.
  EXPECT_THAT(fake.lines(),
              ElementsAre("[notify] show deadbeef (replaces None): Title", "[notify] add failed: no permission"));
  EXPECT_THAT(fake.calls(), ElementsAre("add deadbeef01 Title|lost"));
}

TEST(NotifyFallbackTest, WithoutAServerEachNotificationIsOneStandardErrorLine) {
  auto state = std::make_shared<testing::FakeBackend::State>();
  state->available = false;
  // No log callback is given, so the lines go to standard error, where this test captures them.
  auto platform = Platform::create(std::make_unique<testing::FakeBackend>(state));
  auto service = Notifications::create("Ostrel", {}, platform);
  auto flush = [&] {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    platform->queue([done] { done->set_value(); });
    return ran.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  };
  ::testing::internal::CaptureStderr();
  service->post(kKey, notice("first"));
  ASSERT_TRUE(flush());
  service->post(kKey, notice("second"));
  service->clear(kKey);  // nothing was shown: nothing to withdraw, no line
  ASSERT_TRUE(flush());
  // The set-up is tried when the first notification is handled, after its show line, and its
  // failure is reported once. Both lines say "replaces None" because nothing was shown, yet the
  // count still folds to "2 new".
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[notify] show deadbeef (replaces None): Title\n"
            "[notify] no bundle identifier (unbundled dev binary) — falling back to log output\n"
            "[notify] (no notification center) Title: first\n"
            "[notify] show deadbeef (replaces None): Title\n"
            "[notify] (no notification center) Title: second\n2 new\n");
  EXPECT_TRUE(state->calls.empty());
  EXPECT_EQ(state->set_ups, 1);
}

TEST(NotifyTextsTest, IdentifiersAndShortKeys) {
  // The number 7 matters only when the key is empty. Each byte gives two digits, so 0x00 is kept
  // as "00".
  EXPECT_EQ(request_identifier(Key{0x00, 0xff}, 7), "00ff");
  EXPECT_EQ(request_identifier(Key{}, 7), "test-7");
  EXPECT_EQ(short_key(Key{0xab}), "ab");
  // Cut after four bytes, that is eight digits; shorter keys are written whole.
  EXPECT_EQ(short_key(Key{1, 2, 3, 4, 5, 6}), "01020304");
  EXPECT_EQ(short_key(Key{}), "-");
}

}  // namespace
}  // namespace app_base::notifications
