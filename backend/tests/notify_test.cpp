// The new-message notifier against a notification server in memory, a
// rendered database in memory and a core the test plays itself.
#include "backend/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app-base/notify.h"
#include "app-base/signal_bus.h"
#include "app-base/tests/notify_fake.h"
#include "backend/rows.h"
#include "core-runner/services.h"
#include "document-store/sqlite/render_sqlite.h"
#include "i18n/i18n.h"
#include "sdk/app.h"
#include "sdk/rpc.h"
#include "sdk/signing.h"

namespace ostrel_backend::notify {
namespace {

namespace cb = common::cbor;
using app_base::notifications::testing::FakePlatform;
using Clock = std::chrono::steady_clock;

// A core on the far end of a socket pair that answers every request with
// the data (or the refusal) it currently holds, counting the requests.
class FakeCore {
 public:
  // The App gets fds[1] and the test keeps fds[0]. The thread starts last because serve() reads
  // core_fd_ without a lock, so the descriptor must be set before the thread runs.
  FakeCore() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    core_fd_ = fds[0];
    auto app = sdk::App::spawn_with_streams(fds[1], std::nullopt, sdk::Key32{});
    EXPECT_TRUE(app.has_value());
    if (app) services->app = sdk::share_app(std::move(*app));
    server_ = std::thread([this] { serve(); });
  }
  ~FakeCore() {
    if (services->app) {
      std::lock_guard lock(services->app->mutex);
      services->app->app.reset();  // shuts the stream down, so serve() ends
    }
    // The join comes before the close because serve() uses core_fd_ until its loop returns.
    // Dropping the App has to come earlier still, or read_frame() would go on waiting and the join
    // would never finish.
    server_.join();
    ::close(core_fd_);
  }

  // Also lifts an earlier refuse(). The lock is needed because serve() reads both fields on its
  // own thread.
  void answer(cb::Value data) {
    std::lock_guard lock(mutex_);
    data_ = std::move(data);
    refuse_ = false;
  }
  // Leaves data_ as it is, but serve() ignores it until the next answer().
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }
  // The operations asked so far.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::shared_ptr<core_runner::services::Services> services = std::make_shared<core_runner::services::Services>();

 private:
  void serve() {
    for (;;) {
      auto request = sdk::read_frame(core_fd_);
      if (!request) return;
      const cb::Value* id = request->find("id");
      const cb::Value* op = request->find("op");
      // A frame without an id or a text op gets no reply and is not recorded, so it does not show
      // up in asked().
      if (id == nullptr || op == nullptr || !op->is_text()) continue;
      cb::Value reply;
      {
        std::lock_guard lock(mutex_);
        // An entry is the operation, a space and the arguments in CBOR diagnostic notation, such
        // as "identity.list []". It is recorded before the reply is written, so a test that has
        // seen the effect of an answer also finds its request here.
        asked_.push_back(op->as_text() + " " + cb::diagnostic(*request->find("args")));
        reply = refuse_ ? cb::Value(cb::Map{{"err", *id}, {"data", cb::Map{{"code", 500}, {"msg", "down"}}}})
                        : cb::Value(cb::Map{{"ack", *id}, {"data", data_}});
      }
      // The reply was built under the lock but is sent outside it, so a slow write does not hold
      // up answer(), refuse() or asked().
      auto frame = sdk::encode_frame(reply);
      if (!frame || !sdk::write_all(core_fd_, frame->data(), frame->size())) return;
    }
  }

  int core_fd_ = -1;
  std::thread server_;
  std::mutex mutex_;
  cb::Value data_ = cb::Array{};
  bool refuse_ = false;
  std::vector<std::string> asked_;
};

// Fills all 32 bytes with one value, so every hash in a failure message can be told apart by its
// first two hex digits.
cb::Bytes hash_of(std::uint8_t b) { return cb::Bytes(32, b); }
// The JSON form a byte string takes inside a content column: an object whose "__buf" holds the hex
// digits.
std::string buf(const cb::Bytes& b) { return R"({"__buf":")" + hex_encode(b) + R"("})"; }

const cb::Bytes kMe = hash_of(0x01);
const cb::Bytes kKim = hash_of(0x02);   // known to the core by name, not ours
const cb::Bytes kAnn = hash_of(0x03);   // has a profile
const cb::Bytes kNobody = hash_of(0x04);
const cb::Bytes kPlans = hash_of(0xd1);  // the discussion "Plans"
const cb::Bytes kReply = hash_of(0xc1);  // a comment in Plans
const cb::Bytes kDeep = hash_of(0xc2);   // a reply to kReply
// In milliseconds, and used both as the notifier's start and as the createdAt of the test
// comments. A comment written exactly then still notifies, one written a millisecond earlier does
// not.
constexpr std::int64_t kStart = 1'700'000'000'000;

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() {
    i18n::set_locale("en");
    auto conn = document_store::sqlite::Connection::open(":memory:");
    EXPECT_TRUE(conn.has_value());
    db = std::make_shared<document_store::render_sqlite::RenderedDb>(std::move(*conn));
    // Only hash and content are ever filled by row(); the other columns stay NULL, so whatever the
    // notifier finds here it finds through those two.
    for (const char* table : {"discussion", "comment", "profile"}) {
      EXPECT_TRUE(db->conn.execute_batch(std::string("CREATE TABLE ") + table +
                                         " (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, "
                                         "createdAt INTEGER, updatedAt INTEGER, content TEXT NOT NULL)"));
    }
    row("discussion", kPlans, R"({"name":"Plans"})");
    // kDeep hangs under kReply and kReply under kPlans. A comment answering kReply is thus two
    // steps from the discussion, and one answering kDeep is three.
    row("comment", kReply, R"({"parent":)" + buf(kPlans) + "}");
    row("comment", kDeep, R"({"parent":)" + buf(kReply) + "}");
    row("profile", hash_of(0xa3), R"({"uid":)" + buf(kAnn) + R"(,"alias":"Ann","firstname":"Ann","lastname":"Lee"})");
    // Only kMe has both a uid and a true privkey, which makes its comments our own; kKim merely
    // lends a name. The entry without a uid must not disturb the other two.
    core.answer(cb::Array{cb::Map{{"uid", kMe}, {"name", "Me"}, {"privkey", true}},
                          cb::Map{{"uid", kKim}, {"name", "Kim"}, {"privkey", false}},
                          cb::Map{{"name", "no uid"}, {"privkey", true}}});

    bus->add_listener([this](std::string_view name, std::span<const cb::Value> args) {
      std::lock_guard lock(mutex);
      signals.push_back(std::string(name) + " " + cb::diagnostic(cb::Array(args.begin(), args.end())));
    });
    state = create_state(bus, core.services, db, fake.platform);
    // Both values are pinned after create_state(), so no test depends on the real time. The lambda
    // reads the fixture's member, so moving `now` in a test moves the notifier's clock at once.
    state->started_ms = kStart;
    state->now = [this] { return now; };
  }
  // The locale is set through a free function and not held by the fixture, so a test that switched
  // to Finnish must not leave it that way for the next one.
  ~NotifierTest() override { i18n::set_locale("en"); }

  // The hash is the primary key, so writing the same hash again replaces the earlier row instead
  // of failing.
  void row(const char* table, const cb::Bytes& hash, const std::string& content) {
    const document_store::sqlite::SqlValue params[] = {hash, content};
    EXPECT_TRUE(db->conn.execute(std::string("INSERT OR REPLACE INTO ") + table + " (hash, content) VALUES (?, ?)", params));
  }

  // A comment by `uid` under `parent`, written at the start.
  static cb::Value comment(const cb::Bytes& uid, const cb::Bytes& parent, cb::Value text = "hello") {
    // With every field valid this comment notifies, so tests can spoil one field at a time.
    // Passing cb::Value() as the text gives a comment whose text is null.
    return cb::Map{{"uid", uid}, {"parent", parent}, {"createdAt", kStart}, {"comment", std::move(text)}};
  }

  // Runs one notifier over the comments; the notification server's calls.
  std::vector<std::string> run(std::vector<cb::Value> comments) {
    // Called directly on the test's thread, so all comments are handled when it returns. The flush
    // comes before the calls are read, and calls() hands over only what is new: the second run of
    // the first test gets one entry, not four.
    notifier_thread(state, std::move(comments));
    EXPECT_TRUE(fake.flush());
    return fake.calls();
  }

  // The key is the hash of the discussion, not of the comment, which is why messages of one
  // discussion share a notification.
  static std::string add(const cb::Bytes& key, const std::string& title, const std::string& body) {
    return "add " + hex_encode(key) + " " + title + "|" + body;
  }

  FakePlatform fake;
  FakeCore core;
  std::shared_ptr<document_store::render_sqlite::RenderedDb> db;
  std::shared_ptr<app_base::SignalBus> bus = app_base::SignalBus::create();
  std::shared_ptr<NotifierState> state;
  Clock::time_point now{};
  std::mutex mutex;
  std::vector<std::string> signals;
};

TEST_F(NotifierTest, TitleBodyAndFoldedStackPerDiscussion) {
  // The second comment answers kReply and still lands on the stack of kPlans. The body shows the
  // latest message, and from the second message on a line with the total. The null text of the
  // third leaves the author alone on the first line.
  EXPECT_EQ(run({comment(kAnn, kPlans), comment(kKim, kReply, "again"), comment(kNobody, kPlans, cb::Value())}),
            (std::vector<std::string>{add(kPlans, "New message in Plans", "Ann: hello"),
                                      add(kPlans, "New message in Plans", "Kim: again\n2 new messages"),
                                      add(kPlans, "New message in Plans", "Someone\n3 new messages")}));
  i18n::set_locale("fi");
  // The stack outlives a run, so the count goes on from three to four. Title, fallback author and
  // count line all follow the locale in force when the comment is handled.
  EXPECT_EQ(run({comment(kNobody, kPlans, "moi")}),
            (std::vector<std::string>{add(kPlans, "Uusi viesti: Plans", "Joku: moi\n4 uutta viestiä")}));
}

TEST_F(NotifierTest, ExcerptKeepsAtMost160CodePoints) {
  auto repeat = [](std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  EXPECT_EQ(excerpt(repeat("a", 160)), repeat("a", 160));
  // The ellipsis counts towards the limit: 161 letters become 159 and "…", which is 160 code
  // points again.
  EXPECT_EQ(excerpt(repeat("a", 161)), repeat("a", 159) + "…");
  // Each ä takes two bytes in UTF-8, so this text has 320 bytes and is still left whole. A limit
  // counted in bytes would cut it, perhaps in the middle of a character.
  EXPECT_EQ(excerpt(repeat("ä", 160)), repeat("ä", 160));
  EXPECT_EQ(excerpt(repeat("ä", 161)), repeat("ä", 159) + "…");
  EXPECT_EQ(excerpt(repeat("😀", 200)), repeat("😀", 159) + "…");
  EXPECT_EQ(excerpt(""), "");

  // Without a text the body is the author's name alone.
  struct Case {
    const char* name;
    cb::Value text;
    std::string body;
  };
  const Case cases[] = {
      {"long", cb::Value(repeat("x", 161)), "Ann: " + repeat("x", 159) + "…"},
      {"empty", cb::Value(""), "Ann"},
      {"number", cb::Value(5), "Ann"},
  };
  std::uint8_t disc = 0x10;
  // Each case gets a discussion of its own, from 0x11 upwards. In a shared one the second case
  // would already carry a "2 new messages" line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    row("discussion", hash_of(++disc), R"({"name":"D"})");
    EXPECT_EQ(run({comment(kAnn, hash_of(disc), c.text)}),
              (std::vector<std::string>{add(hash_of(disc), "New message in D", c.body)}));
  }
}

TEST_F(NotifierTest, AuthorNameFromProfileThenCoreThenSomeone) {
  struct Case {
    const char* name;
    const char* profile;  // the profile's fields beside its uid; null: no profile
    cb::Bytes author;
    std::string expected;
  };
  // The order is alias, then first and last name, then the core's name, then "Someone". Blank
  // texts are passed over, no-break and ideographic spaces included, but a chosen alias is not
  // trimmed. An alias that is not a text voids the whole profile, so the firstname beside it is
  // not used either.
  const Case cases[] = {
      {"alias", R"("alias":"Al","firstname":"Ann","lastname":"Lee")", kNobody, "Al"},
      {"alias as written", R"("alias":"  Al ")", kNobody, "  Al "},
      {"first and last", R"("firstname":"Ann","lastname":"Lee")", kNobody, "Ann Lee"},
      {"last only", R"("lastname":"Lee")", kNobody, "Lee"},
      {"empty alias hides nothing", R"("alias":"","firstname":"Ann","lastname":"Lee")", kNobody, "Ann Lee"},
      {"blank alias hides nothing", R"("alias":" \u00a0\u3000","firstname":"Ann")", kNobody, "Ann"},
      {"blank profile, core name", R"("alias":"","firstname":" ")", kKim, "Kim"},
      {"alias not a text", R"("alias":7,"firstname":"Ann")", kNobody, "Someone"},
      {"no profile, core name", nullptr, kKim, "Kim"},
      {"nobody knows", nullptr, kNobody, "Someone"},
  };
  std::uint8_t disc = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the fixture's profile of kAnn and that of the case before, so a case without a
    // profile really has none.
    ASSERT_TRUE(db->conn.execute_batch("DELETE FROM profile"));
    if (c.profile != nullptr)
      row("profile", hash_of(0xa0), R"({"uid":)" + buf(c.author) + "," + c.profile + "}");
    row("discussion", hash_of(++disc), R"({"name":"D"})");
    EXPECT_EQ(run({comment(c.author, hash_of(disc), "hi")}),
              (std::vector<std::string>{add(hash_of(disc), "New message in D", c.expected + ": hi")}));
  }
}

TEST_F(NotifierTest, DiscussionNameEvenWhenEmptyElseDiscussion) {
  struct Case {
    const char* content;
    const char* title;
  };
  // Any text counts as a name, even an empty one, which leaves the title ending in a space. A
  // missing, numeric or null name falls back to "Discussion".
  const Case cases[] = {{R"({"name":""})", "New message in "},
                        {R"({})", "New message in Discussion"},
                        {R"({"name":7})", "New message in Discussion"},
                        {R"({"name":null})", "New message in Discussion"}};
  std::uint8_t disc = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    row("discussion", hash_of(++disc), c.content);
    EXPECT_EQ(run({comment(kAnn, hash_of(disc))}),
              (std::vector<std::string>{add(hash_of(disc), c.title, "Ann: hello")}));
  }
}

TEST_F(NotifierTest, WhatNotifiesAndWhatIsSkipped) {
  // Takes a comment that would notify and changes one field, so a case that stays silent does so
  // because of that field. A key the comment does not have changes nothing.
  auto with = [](std::string_view key, cb::Value v) {
    cb::Value c = comment(kAnn, kPlans);
    for (auto& [k, value] : c.as_map())
      if (k.as_text() == key) value = std::move(v);
    return c;
  };
  auto without = [](std::string_view key) {
    cb::Value c = comment(kAnn, kPlans);
    // Takes the entry out altogether, which is not the same as a null value under the key.
    std::erase_if(c.as_map(), [&](const cb::Entry& e) { return e.first.as_text() == key; });
    return c;
  };
  struct Case {
    const char* name;
    cb::Value comment;
    bool notifies;
  };
  // Adding 0.5 to kStart truncates back to kStart and passes; 1e300 becomes the largest 64-bit
  // integer, long after the start. NaN and 2^64 become 0, long before it. A parent may be the
  // discussion or a comment directly under it, but nothing deeper.
  const Case cases[] = {
      {"written at the start", comment(kAnn, kPlans), true},
      {"written before the start", with("createdAt", kStart - 1), false},
      {"no createdAt", without("createdAt"), false},
      {"createdAt as text", with("createdAt", std::to_string(kStart)), false},
      {"createdAt NaN counts as 0", with("createdAt", std::nan("")), false},
      {"createdAt beyond 64 bits counts as 0", with("createdAt", cb::i128(1) << 64), false},
      {"createdAt float truncated", with("createdAt", static_cast<double>(kStart) + 0.5), true},
      {"createdAt huge float saturates", with("createdAt", 1e300), true},
      {"no uid", without("uid"), false},
      {"uid as text", with("uid", hex_encode(kAnn)), false},
      {"our own identity", with("uid", kMe), false},
      {"no parent", without("parent"), false},
      {"unknown parent", with("parent", hash_of(0xee)), false},
      {"reply to a comment of the discussion", with("parent", kReply), true},
      {"reply to a reply", with("parent", kDeep), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->notifications->clear(kPlans);  // each case starts a new stack
    EXPECT_TRUE(fake.flush());
    // Discards whatever clear() itself sent to the server, so the run below returns the calls of
    // this case alone.
    fake.calls();
    const auto calls = run({c.comment});
    if (c.notifies) {
      EXPECT_EQ(calls, (std::vector<std::string>{add(kPlans, "New message in Plans", "Ann: hello")}));
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{});
    }
  }
}

TEST(CreatedAt, IntegersAndSaturatedFloats) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    cb::Value value;
    std::int64_t expected;
  };
  // Floats are cut towards zero and clamped at both ends, while an integer too large for 64 bits
  // gives 0. So 2^63 yields the maximum as a double but 0 as an integer.
  const Case cases[] = {
      {"integer", cb::Value(42), 42},
      {"negative", cb::Value(-42), -42},
      {"largest", cb::Value(max), max},
      {"beyond 64 bits", cb::Value(cb::i128(max) + 1), 0},
      {"float", cb::Value(2.9), 2},
      {"negative float", cb::Value(-2.9), -2},
      {"NaN", cb::Value(std::nan("")), 0},
      {"infinity", cb::Value(std::numeric_limits<double>::infinity()), max},
      {"minus infinity", cb::Value(-std::numeric_limits<double>::infinity()), min},
      {"2^63", cb::Value(9223372036854775808.0), max},
      {"text", cb::Value("42"), 0},
      {"bool", cb::Value(true), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(created_at(cb::Map{{"createdAt", c.value}}), c.expected);
  }
  // A missing field and a value that is not a map also give 0, which lies before kStart, so such a
  // comment would not notify.
  EXPECT_EQ(created_at(cb::Map{}), 0);
  EXPECT_EQ(created_at(cb::Array{}), 0);
}

TEST_F(NotifierTest, ClickOpensTheDiscussion) {
  ASSERT_EQ(run({comment(kAnn, kPlans)}).size(), 1u);
  // The fake finds the notification by the hex of the discussion's hash; true stands for a click
  // and false, in the next test, for a dismissal.
  fake.respond(hex_encode(kPlans), true);
  std::lock_guard lock(mutex);
  EXPECT_EQ(signals, std::vector<std::string>{"notification.open [{\"hash\": h'" + hex_encode(kPlans) + "'}]"});
  EXPECT_EQ(state->notifications->count(kPlans), 0u);  // the click also clears the stack
}

TEST_F(NotifierTest, DismissingOpensNothing) {
  ASSERT_EQ(run({comment(kAnn, kPlans)}).size(), 1u);
  fake.respond(hex_encode(kPlans), false);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(signals.empty());
}

TEST_F(NotifierTest, IdentitiesAreAskedAtMostEveryTenSeconds) {
  // A comment that fails before the author is looked at asks nothing.
  EXPECT_TRUE(run({cb::Map{{"uid", kMe}, {"parent", kPlans}}}).empty());
  EXPECT_TRUE(core.asked().empty());

  // Two comments of our own in one run lead to a single request, so the list is kept between
  // comments and not only between runs.
  EXPECT_TRUE(run({comment(kMe, kPlans), comment(kMe, kPlans)}).empty());
  EXPECT_EQ(core.asked(), std::vector<std::string>{"identity.list []"});

  now += std::chrono::milliseconds(9999);
  EXPECT_TRUE(run({comment(kMe, kPlans)}).empty());
  // The clock now reads 10.001 seconds before the fetch. The 30 seconds added further down bring
  // it to 19.999 seconds after, which is stale.
  now -= std::chrono::seconds(20);  // a clock that reads earlier counts as fresh
  EXPECT_TRUE(run({comment(kMe, kPlans)}).empty());
  EXPECT_EQ(core.asked().size(), 1u);

  // Stale: asked again. A refusal leaves nothing known until the next
  // refresh, so the user's own comment notifies and its author is no one.
  now += std::chrono::seconds(30);
  core.refuse();
  EXPECT_EQ(run({comment(kMe, kPlans)}),
            (std::vector<std::string>{add(kPlans, "New message in Plans", "Someone: hello")}));
  EXPECT_EQ(core.asked().size(), 2u);

  // The refusal counted as a fetch too, so the wait starts from it. An age of exactly the lifetime
  // is already stale, whereas 9,999 milliseconds was still fresh.
  now += kIdentityCacheLifetime;
  core.answer(cb::Map{{"not", "an array"}});
  // An answer that is not an array leaves nothing known, so even kKim, whom the core named before,
  // becomes "Someone". The stack from the refused round is still there, hence the count of two.
  EXPECT_EQ(run({comment(kKim, kPlans)}),
            (std::vector<std::string>{add(kPlans, "New message in Plans", "Someone: hello\n2 new messages")}));
  EXPECT_EQ(core.asked().size(), 3u);
}

TEST_F(NotifierTest, NoCoreAttachedKnowsNoIdentities) {
  {
    // Empties the slot for the App under its own mutex, as the FakeCore destructor does.
    std::lock_guard lock(core.services->app->mutex);
    core.services->app->app.reset();
  }
  // Without a list of identities our own comments cannot be recognised, so this one notifies under
  // the fallback name.
  EXPECT_EQ(run({comment(kMe, kPlans)}),
            (std::vector<std::string>{add(kPlans, "New message in Plans", "Someone: hello")}));
}

TEST(NotificationConfig, FillsTheSlotOnce) {
  // The fixture builds its state with create_state(), which leaves this slot alone, so the slot is
  // still empty whichever tests ran earlier.
  EXPECT_EQ(notifier(), nullptr);
  FakePlatform fake;
  auto bus = app_base::SignalBus::create();
  auto first = notification_config(bus, nullptr, nullptr, fake.platform);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->display_name(), "Ostrel");
  ASSERT_NE(notifier(), nullptr);
  EXPECT_EQ(notifier()->notifications, first);
  EXPECT_GT(notifier()->started_ms, 0);

  auto other = app_base::SignalBus::create();
  // A second configuration gets the object of the first, even though it passes another bus.
  EXPECT_EQ(notification_config(other, nullptr, nullptr, fake.platform), first);
  EXPECT_EQ(notifier()->notifications, first);

  // A stopped backend lets go of the slot (and what it holds); the next
  // configuration fills it anew.
  const std::weak_ptr<NotifierState> was = notifier();
  release_notifier();
  EXPECT_EQ(notifier(), nullptr);
  // `first` is still held here, so the expiry shows that the notifications object does not keep
  // the notifier's state alive.
  EXPECT_TRUE(was.expired());
  auto again = notification_config(other, nullptr, nullptr, fake.platform);
  // Since `first` is still alive, its address cannot be reused, and a different pointer really
  // means a new object.
  EXPECT_NE(again, first);
  EXPECT_EQ(notifier()->notifications, again);
}

}  // namespace
}  // namespace ostrel_backend::notify
