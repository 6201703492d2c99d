/*
 * Checks the shape of log lines, with and without a time stamp. The clock's value is not known in
 * advance, so a helper matches the stamp by form and the rest exactly. Stamping is state of the
 * whole process, which is why the test that turns it on also turns it off.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace {

// Whether `line` is "YYYY-MM-DD HH:MM:SS " followed by `rest`.
bool stamped_as(std::string_view line, std::string_view rest) {
  // A '0' here stands for any digit; every other character must match itself.
  constexpr std::string_view kForm = "0000-00-00 00:00:00 ";
  // The size goes first: substr throws when its start is past the end of a shorter line.
  if (line.size() != kForm.size() + rest.size() || line.substr(kForm.size()) != rest) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kForm[i] == '0' ? !digit : line[i] != kForm[i]) return false;
  }
  return true;
}

TEST(Log, StampedLineIsTheTimeTheNameAndTheLineAsWritten) {
  const std::string line = common::stamped_line("ostrel", "[boot] {not a format} 100%");
  EXPECT_TRUE(stamped_as(line, "ostrel: [boot] {not a format} 100%")) << line;
  EXPECT_FALSE(stamped_as("2026-01-05 14:03 ostrel: x", "ostrel: x"));
}

TEST(Log, LinesAreStampedOnlyWhileTheProcessAsksForIt) {
  testing::internal::CaptureStderr();
  common::log_line("[a] plain");
  common::stamp_log_lines("ostrel");
  common::logf("[b] {} stamped", 1);
  common::stamp_log_lines("");
  common::log_line("[c] plain again");
  const std::string out = testing::internal::GetCapturedStderr();
  // Without any newline, first + 1 wraps to 0 and the second search fails too, so one assertion
  // covers both.
  const std::size_t first = out.find('\n');
  const std::size_t second = out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, first + 1), "[a] plain\n");
  EXPECT_TRUE(stamped_as(out.substr(first + 1, second - first - 1), "ostrel: [b] 1 stamped")) << out;
  EXPECT_EQ(out.substr(second + 1), "[c] plain again\n");
}

}  // namespace
