// The facility commands behind the authority: the window's operations on
// the calling window, events between pages, and "not supported" for every
// other command the capability grants.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app-base/rpc_bridge.h"
#include "shell/access/authority.h"
#include "shell/facilities.h"

namespace shell {
namespace {

// Drives run_facility without a real window or page. Rig wires a FacilityEnv to fakes, and its
// call() builds an Invocation, runs it and returns the Answer that the resolver filled in. The
// resolver and the fake window write to one journal, so a test can read the order of window
// operations and answers as well as their results. Channels are kept by handler reference, so a
// test finds what a listener received under the value it gave to listen. Listeners, window state
// and journal entries carry over between calls on one Rig.
struct Answer {
  bool done = false;
  bool ok = false;
  Json value;
  std::string error;
};

class RecordingResolver final : public Resolver {
 public:
  explicit RecordingResolver(Answer* answer, std::vector<std::string>* journal = nullptr)
      : answer_(answer), journal_(journal) {}
  void resolve(Json value) override {
    // The first answer wins: a later resolve or reject changes neither the Answer nor the journal,
    // so one call adds at most one "answered".
    if (answer_->done) return;
    *answer_ = Answer{true, true, std::move(value), {}};
    if (journal_) journal_->push_back("answered");
  }
  void reject(std::string text) override {
    if (answer_->done) return;
    *answer_ = Answer{true, false, nullptr, std::move(text)};
    if (journal_) journal_->push_back("answered");
  }

 private:
  // Not owned. In Rig::call it points to a local, so the resolver must not answer after that call
  // has returned.
  Answer* answer_;
  std::vector<std::string>* journal_;
};

class FakeWindow final : public WindowControl {
 public:
  std::vector<std::string> journal;
  bool pressed = false;
  bool maximized = false;
  std::expected<void, std::string> start_dragging() override {
    // A refused drag returns before the journal entry, so "drag" appears there only when one
    // started.
    if (!pressed) return std::unexpected("no button press to drag from");
    journal.push_back("drag");
    return {};
  }
  void minimize() override { journal.push_back("minimize"); }
  void toggle_maximize() override {
    maximized = !maximized;
    journal.push_back("toggle");
  }
  bool is_maximized() override { return maximized; }
  void close() override { journal.push_back("close"); }
};

class FakeChannel final : public app_base::PageChannel {
 public:
  std::vector<std::string> got;
  bool gone = false;
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> body) override {
    // A failed send leaves `got` as it was, so its size counts the messages delivered.
    if (gone) return std::unexpected("page is gone");
    got.emplace_back(body.begin(), body.end());
    return {};
  }
};

struct Rig {
  FakeWindow window;
  // The key is the handler as JSON, so the number 1 and the text "h2" each have their own channel.
  // Looking up a reference that no listen used inserts a null pointer, so a test must listen
  // before it dereferences one.
  std::map<Json, std::shared_ptr<FakeChannel>> channels;
  FacilityEnv env;
  Rig() {
    env.app_name = "Ostrel";
    env.events = std::make_shared<EventHub>();
    // This callback and the next capture `this`, so a Rig must not be copied or moved: the copy's
    // callbacks would still reach the first one's window and channels. Any label but "main" gets a
    // null pointer, which leads to the "not found" answer.
    env.window = [this](const std::string& label) -> WindowControl* { return label == "main" ? &window : nullptr; };
    env.make_channel = [this](const std::string& label, const Json& ref) -> std::shared_ptr<app_base::PageChannel> {
      if (label != "main") return nullptr;
      // A reference seen before gets its existing channel back, so messages for one handler
      // collect in one place.
      auto& c = channels[ref];
      if (!c) c = std::make_shared<FakeChannel>();
      return c;
    };
  }
  Answer call(const std::string& command, const Json& args = Json::object(), const std::string& label = "main") {
    Answer answer;
    Invocation inv;
    inv.command = command;
    inv.body = app_base::CommandBody::from_json(args.dump());
    inv.label = label;
    inv.resolver = std::make_shared<RecordingResolver>(&answer, &window.journal);
    run_facility(env, std::move(inv));
    // `done` is still false here if the command gave no answer before run_facility returned.
    return answer;
  }
};

TEST(Facilities, WindowOperationsActOnTheCallingWindowAndCloseAnswersFirst) {
  Rig rig;
  EXPECT_EQ(rig.call("plugin:window|is_maximized").value, false);
  EXPECT_TRUE(rig.call("plugin:window|toggle_maximize").ok);
  EXPECT_EQ(rig.call("plugin:window|is_maximized").value, true);
  EXPECT_TRUE(rig.call("plugin:window|minimize").ok);
  const Answer no_press = rig.call("plugin:window|start_dragging");
  EXPECT_EQ(no_press.error, "plugin:window|start_dragging: no button press to drag from");
  rig.window.pressed = true;
  EXPECT_TRUE(rig.call("plugin:window|start_dragging").ok);
  EXPECT_TRUE(rig.call("plugin:window|close").ok);
  // Each operation is logged before its "answered", except close, which answers first because the
  // page that waits for the answer goes with the window. The two is_maximized calls and the
  // refused drag leave just "answered".
  EXPECT_EQ(rig.window.journal,
            (std::vector<std::string>{"answered", "toggle", "answered", "answered", "minimize", "answered", "answered",
                                      "drag", "answered", "answered", "close"}));
  // A window the program does not have.
  EXPECT_EQ(rig.call("plugin:window|minimize", Json::object(), "main-2").error,
            "plugin:window|minimize: window main-2 not found");
}

TEST(Facilities, OnlyTheListedCommandsRunAndEveryOtherGrantedOneIsNotSupported) {
  Rig rig;
  rig.window.pressed = true;
  const auto authority = access::AccessAuthority::application();
  ASSERT_TRUE(authority);
  const std::set<std::string> carried = {
      "plugin:window|start_dragging", "plugin:window|minimize", "plugin:window|toggle_maximize",
      "plugin:window|is_maximized",   "plugin:window|close",    "plugin:app|name",
      "plugin:app|version",           "plugin:app|identifier",  "plugin:event|listen",
      "plugin:event|unlisten",        "plugin:event|emit"};
  std::set<std::string> ran;
  for (const auto& [key, grants] : authority->allowed()) {
    // Cleared for each command, so the journal check below sees this command's entries alone.
    rig.window.journal.clear();
    // One body serves all the commands: it carries the arguments that the event commands read,
    // plus a path that must not be acted on.
    const Answer a = rig.call(key, {{"event", "e"}, {"handler", 1}, {"eventId", 1}, {"path", "/etc/passwd"}});
    ASSERT_TRUE(a.done) << key;
    if (a.error == "command " + key + " not supported") {
      // Nothing happened: no window operation, no event.
      EXPECT_EQ(rig.window.journal, std::vector<std::string>{"answered"}) << key;
    } else {
      // Any outcome but the exact "not supported" text counts as run, even an error from the
      // command itself.
      ran.insert(key);
    }
  }
  // Equality works both ways: it fails when a listed command is not granted or not run, and when
  // an unlisted one runs.
  EXPECT_EQ(ran, carried);
  for (const char* refused : {"plugin:image|from_path", "plugin:path|resolve_directory", "plugin:menu|new",
                              "plugin:tray|new", "plugin:window|internal_toggle_maximize"}) {
    EXPECT_FALSE(ran.contains(refused)) << refused;
  }
  EXPECT_EQ(rig.call("plugin:app|name").value, "Ostrel");
}

TEST(Facilities, EventsReachTheirListenersUntilUnlistenedOrThePageIsGone) {
  Rig rig;
  const Answer a1 = rig.call("plugin:event|listen", {{"event", "sync"}, {"handler", 1}});
  const Answer a2 = rig.call("plugin:event|listen", {{"event", "sync"}, {"handler", "h2"}});
  const Answer b = rig.call("plugin:event|listen", {{"event", "other"}, {"handler", 3}});
  ASSERT_TRUE(a1.ok && a2.ok && b.ok) << a1.error << a2.error << b.error;
  EXPECT_NE(a1.value, a2.value);

  EXPECT_TRUE(rig.call("plugin:event|emit", {{"event", "sync"}, {"payload", {{"n", 1}}}}).ok);
  // The id is taken from the listen answer, so the test relies on the message's exact text but not
  // on how ids are numbered.
  const std::string first = R"({"event":"sync","id":)" + a1.value.dump() + R"(,"payload":{"n":1}})";
  EXPECT_EQ(rig.channels[1]->got, std::vector<std::string>{first});
  EXPECT_EQ(rig.channels["h2"]->got.size(), 1u);
  EXPECT_TRUE(rig.channels[3]->got.empty());

  // Unlisten needs the listener's own event; then only the other hears.
  EXPECT_TRUE(rig.call("plugin:event|unlisten", {{"event", "other"}, {"eventId", a1.value}}).ok);
  EXPECT_TRUE(rig.call("plugin:event|unlisten", {{"event", "sync"}, {"eventId", a1.value}}).ok);
  rig.call("plugin:event|emit", {{"event", "sync"}});
  EXPECT_EQ(rig.channels[1]->got.size(), 1u);
  ASSERT_EQ(rig.channels["h2"]->got.size(), 2u);
  // An emit without a payload reaches the listener with `payload` null, not with the key left out.
  EXPECT_EQ(rig.channels["h2"]->got[1], R"({"event":"sync","id":)" + a2.value.dump() + R"(,"payload":null})");

  // A page that went is dropped at the next emit and not tried again.
  rig.channels["h2"]->gone = true;
  // Emitting on the hub directly gives the count of listeners reached: "h2" fails to receive and
  // the other "sync" listener was removed above, so it is 0.
  EXPECT_EQ(rig.env.events->emit("sync", 1), 0u);
  rig.channels["h2"]->gone = false;
  // The channel would accept messages again, so 0 here shows that the listener itself was dropped.
  EXPECT_EQ(rig.env.events->emit("sync", 2), 0u);
  EXPECT_EQ(rig.channels["h2"]->got.size(), 2u);

  struct Bad {
    const char* command;
    Json args;
    const char* error;
  };
  // The rows cover a missing key, an empty text, an array as channel reference, a negative id and
  // a body that is an array. The whole text is compared, including the argument and command it
  // names.
  const Bad bad[] = {
      {"plugin:event|listen", {{"handler", 1}}, "invalid argument `event` for command plugin:event|listen: missing required key"},
      {"plugin:event|emit", {{"event", ""}}, "invalid argument `event` for command plugin:event|emit: expected a non-empty text"},
      {"plugin:event|listen", {{"event", "x"}, {"handler", {1}}},
       "invalid argument `handler` for command plugin:event|listen: expected a channel reference"},
      {"plugin:event|unlisten", {{"event", "x"}, {"eventId", -1}},
       "invalid argument `eventId` for command plugin:event|unlisten: expected a listener id"},
      {"plugin:event|emit", Json::array({1}),
       "invalid argument `event` for command plugin:event|emit: the body is not an object of named arguments"},
  };
  for (const Bad& c : bad) EXPECT_EQ(rig.call(c.command, c.args).error, c.error);
}

}  // namespace
}  // namespace shell
