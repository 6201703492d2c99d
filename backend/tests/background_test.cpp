// The background methods: one fixed answer, and stayConnected's log line.
#include "backend/background.h"

#include <gtest/gtest.h>

#include "app-base/tests/support.h"

namespace ostrel_backend {
namespace {

namespace cb = common::cbor;
using app_base::testing::Session;

class BackgroundTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture, and the server member is already built when SetUp runs, so the
  // names registered here start from an empty server.
  void SetUp() override { register_background_methods(*server); }

  // Calls the method with `args` and gives its one answer frame (both
  // methods answer inside the dispatch) and what it wrote to stderr.
  std::pair<std::string, std::string> call(std::string_view method, cb::Value args) {
    Session session(server);
    ::testing::internal::CaptureStderr();
    // The id 7 comes back as "ack" in the answer, so it must stay equal to the one in kReply.
    // Capture starts after the session is made, so the log holds only what the dispatch writes.
    session.call(7, method, std::move(args));
    std::string log = ::testing::internal::GetCapturedStderr();
    auto frames = session.frames();
    EXPECT_EQ(frames.size(), 1u);
    // EXPECT_EQ does not end the call, so an empty frame list must not be indexed.
    return {frames.empty() ? "" : frames[0], std::move(log)};
  }

  std::shared_ptr<sdk::Server> server = sdk::Server::create();
};

// Compared as text, so key order and spacing count.
constexpr char kReply[] = R"({"ack": 7, "data": {"supported": false, "active": false}})";

TEST_F(BackgroundTest, RegisteredInOrder) {
  EXPECT_EQ(server->method_names(), (std::vector<std::string>{"background.stayConnected", "background.status"}));
}

TEST_F(BackgroundTest, StatusAnswersTheSameWhateverItIsGiven) {
  for (const cb::Value& args : {cb::Value(cb::Array{}), cb::Value(cb::Array{true}), cb::Value(cb::Map{{"a", 1}}),
                                cb::Value(), cb::Value("x")}) {
    auto [frame, log] = call("background.status", args);
    EXPECT_EQ(frame, kReply) << cb::diagnostic(args);
    EXPECT_EQ(log, "");
  }
}

TEST_F(BackgroundTest, StayConnectedLogsTheFlagAndChangesNothing) {
  // Only a boolean true as the first array element logs "true": {true, false} does, while the text
  // "true", the number 1 and a bare true outside an array log "false".
  const std::pair<cb::Value, const char*> cases[] = {
      {cb::Array{true}, "true"},
      {cb::Array{true, false}, "true"},
      {cb::Array{false}, "false"},
      {cb::Array{}, "false"},
      {cb::Array{"true"}, "false"},
      {cb::Array{1}, "false"},
      {cb::Array{cb::Value()}, "false"},
      {cb::Map{{"enabled", true}}, "false"},
      {cb::Value(true), "false"},
  };
  for (const auto& [args, word] : cases) {
    auto [frame, log] = call("background.stayConnected", args);
    EXPECT_EQ(frame, kReply) << cb::diagnostic(args);
    EXPECT_EQ(log, std::string("[background] stayConnected(") + word + ") requested\n") << cb::diagnostic(args);
  }
  // Even after the calls that passed true, status still reports active as false.
  EXPECT_EQ(call("background.status", cb::Array{}).first, kReply);
}

}  // namespace
}  // namespace ostrel_backend
