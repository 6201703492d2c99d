// The message-format vectors this formatter shares with the web UI's
// (tests/data/format_vectors.json): parse errors, renders, plural
// categories and fallback chains, each case checked here and in the page.
#include "i18n/format.h"
#include "i18n/i18n.h"
#include "i18n/internal/plural.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace i18n {
namespace {

using Json = nlohmann::json;

// The file is read and parsed on the first call, and later calls share the result. If it is
// missing or malformed, parse throws, the calling test fails and the next call tries again.
const Json& vectors() {
  static const Json v = [] {
    std::ifstream in(std::string(I18N_TEST_DATA_DIR) + "/format_vectors.json");
    return Json::parse(in);
  }();
  return v;
}

TEST(I18nSharedVectors, ParseErrors) {
  // Each case is an array: a label, the message text and the expected error message.
  for (const Json& c : vectors().at("parseErrors")) {
    const auto r = format::parse(c[1].get<std::string>());
    ASSERT_FALSE(r.has_value()) << c[0];
    EXPECT_EQ(r.error().message(), c[2].get<std::string>()) << c[0];
  }
}

TEST(I18nSharedVectors, Renders) {
  // A case holds a label, the message text, the arguments as name and value pairs, the string
  // render takes last and the expected output.
  for (const Json& c : vectors().at("render")) {
    format::Args args;
    for (const Json& a : c[2]) {
      // JSON numbers are passed on as double, whole or not. Other values must be strings, or get
      // throws.
      if (a[1].is_number())
        args.push_back({a[0].get<std::string>(), a[1].get<double>()});
      else
        args.push_back({a[0].get<std::string>(), a[1].get<std::string>()});
    }
    const auto parts = format::parse(c[1].get<std::string>());
    // ASSERT leaves the test at the first text that does not parse, since *parts would have no
    // value to render.
    ASSERT_TRUE(parts.has_value()) << c[0];
    EXPECT_EQ(format::render(*parts, args, c[3].get<std::string>()), c[4].get<std::string>()) << c[0];
  }
}

TEST(I18nSharedVectors, PluralCategories) {
  for (const Json& c : vectors().at("plural")) {
    EXPECT_EQ(plural::category(c[0].get<std::string>(), c[1].get<double>()), c[2].get<std::string>())
        << c[0] << " " << c[1];
  }
}

TEST(I18nSharedVectors, FallbackChains) {
  for (const Json& c : vectors().at("fallback")) {
    EXPECT_EQ(fallback_chain(c[0].get<std::string>(), c[1].get<std::vector<std::string>>()),
              c[2].get<std::vector<std::string>>())
        << c[0];
  }
}

}  // namespace
}  // namespace i18n
