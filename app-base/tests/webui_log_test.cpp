// Page log records become one standard-error line each.
#include <gtest/gtest.h>

#include <string>

#include "app-base/webui_log.h"

namespace app_base {
namespace {

TEST(WebuiLog, RecordsBecomeLines) {
  struct Case {
    const char* name;
    const char* json;
    const char* line;
  };
  const Case cases[] = {
      {"level and message", R"({"level": "warn", "msg": "x"})", "[webui:warn] x"},
      {"arguments", R"({"msg": "x", "args": ["a", 1, {"b": true}]})", R"([webui:log] x a 1 {"b":true})"},
      {"wrong types and no arguments", R"({"level": 3, "msg": null, "args": []})", "[webui:log] "},
      {"arguments that are no array", R"({"msg": "m", "args": "a"})", "[webui:log] m"},
      {"array payload", R"([1, 2])", "[webui:log] "},
      {"text payload", R"("hello")", "[webui:log] "},
      {"null payload", "null", "[webui:log] "},
      {"nested arguments stay compact", R"({"args": [[1, "two"], null, 2.5]})", R"([webui:log]  [1,"two"] null 2.5)"},
      {"tab stays", R"({"msg": "a\tb"})", "[webui:log] a\tb"},
      // A record is one line: the page cannot start one that reads as the
      // program's own, wherever the break is.
      {"line breaks escaped", R"({"level": "x\n[fatal]", "msg": "a\n[fatal] forged\r\nb", "args": ["\n", "\u2028c\u2029"]})",
       R"([webui:x\u000a[fatal]] a\u000a[fatal] forged\u000d\u000ab \u000a \u2028c\u2029)"},
      {"other controls escaped", R"({"level": "e\u001b[31m", "msg": "x\ry\u0000\u007f", "args": ["\u009b2J"]})",
       R"([webui:e\u001b[31m] x\u000dy\u0000\u007f \u009b2J)"},
      {"other text untouched", R"({"msg": "ääkköset \\u001b € \u2027\u202a"})", "[webui:log] ääkköset \\u001b € \u2027\u202a"},
  };
  for (const auto& c : cases) {
    auto line = webui_log_line(CommandBody::from_json(c.json));
    // Stops the test at a failed row, since the next line may only dereference a result that holds
    // a value.
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.line) << c.name;
  }
}

TEST(WebuiLog, RawBodyIsRefusedAndPrintsNothing) {
  ::testing::internal::CaptureStderr();
  // The refusal rests on the body's kind alone, which is tested before any parsing.
  auto logged = webui_log_impl(CommandBody::from_raw({0x7b, 0x7d}));
  // Reading the capture also ends it, so it comes before the assertion that may leave the test
  // early.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(logged);
  EXPECT_EQ(logged.error(), "webui_log expects JSON payload, got raw bytes");
}

TEST(WebuiLog, WritesOneLineToStandardError) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(webui_log_impl(CommandBody::from_json(R"({"level": "error", "msg": "boom", "args": [1]})")));
  ASSERT_TRUE(webui_log_impl(CommandBody::from_json(R"({"msg": "one\n[fatal] forged by the page"})")));
  // Two calls give exactly two line breaks: the one inside the second message comes out escaped.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[webui:error] boom 1\n[webui:log] one\\u000a[fatal] forged by the page\n");
}

}  // namespace
}  // namespace app_base
