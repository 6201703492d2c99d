/*
 * Checks which plural category a language tag and a number lead to. Each row of the table becomes
 * one Case, the suite makes one test of each Case, and the shared body hands its language and
 * number to category and compares the name that comes back. The rows also pin down the results for
 * odd tags, negative numbers, fractions, huge doubles, NaN and infinity.
 */
#include "i18n/internal/plural.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace i18n::plural {
namespace {

// The name becomes the suffix of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct Case {
  const char* name;
  const char* lang;
  double x;
  const char* want;
};

class CategoryTest : public testing::TestWithParam<Case> {};

TEST_P(CategoryTest, Category) {
  EXPECT_EQ(category(GetParam().lang, GetParam().x), GetParam().want)
      << GetParam().lang << " " << GetParam().x;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// In Polish 22 is few but 12 is many, so the last two digits count and not just the last. The
// large values turn on their digits too: 2^64 + 4096 is 18446744073709555712, ending in 12, hence
// many, and 1e22 + 2097152 ends in 52, hence few. Each addend is the gap to the next double;
// adding 1 instead would be rounded away.
INSTANTIATE_TEST_SUITE_P(
    I18n, CategoryTest,
    testing::Values(
        Case{"En1", "en", 1, "one"}, Case{"En0", "en", 0, "other"}, Case{"EnMinus1", "en", -1, "one"},
        Case{"En1Point5", "en", 1.5, "other"}, Case{"Fi1", "fi", 1, "one"}, Case{"Fi2", "fi", 2, "other"},
        Case{"UnknownLanguage", "sv", 1, "one"}, Case{"EmptyId", "", 1, "one"},
        Case{"Pl22", "pl", 22, "few"}, Case{"Pl12", "pl", 12, "many"}, Case{"Pl1Point5", "pl", 1.5, "other"},
        Case{"Pl1", "pl", 1, "one"}, Case{"Pl5", "pl", 5, "many"}, Case{"Pl0", "pl", 0, "many"},
        Case{"Pl21", "pl", 21, "many"}, Case{"Ru21", "ru", 21, "one"}, Case{"Ru11", "ru", 11, "many"},
        Case{"Ru3", "ru", 3, "few"}, Case{"Ru111", "ru", 111, "many"}, Case{"Uk1Point5", "uk", 1.5, "other"},
        Case{"Ru_RU", "ru_RU", 101, "one"}, Case{"Fr1Point5", "fr", 1.5, "one"}, Case{"Fr0", "fr", 0, "one"},
        Case{"Fr1Point7", "fr", 1.7, "one"}, Case{"Fr2", "fr", 2, "other"}, Case{"FrMillion", "fr-CA", 1e6, "many"},
        Case{"Pt0Point5", "pt", 0.5, "one"}, Case{"Es2000000", "es", 2000000, "many"}, Case{"Es1", "es", 1, "one"},
        Case{"It1000001", "it", 1000001, "other"}, Case{"PtPT1", "pt-PT", 1, "one"},
        Case{"Pt_PT1", "pt_PT", 1, "one"}, Case{"PtPT0", "pt-PT", 0, "other"},
        Case{"PtPTMillion", "PT-pt", 3e6, "many"}, Case{"PtPTFraction", "pt-PT", 1.5, "other"},
        Case{"Ja1", "ja", 1, "other"}, Case{"ZhHant1", "zh-Hant", 1, "other"}, Case{"Id1", "id", 1, "other"},
        Case{"UpperCaseId", "PL", 22, "few"},
        // Numbers beyond any integer type keep an exact integer part.
        Case{"Es1e22", "es", 1e22, "many"},
        // The double nearest 1e300 is not a multiple of a million.
        Case{"Es1e300", "es", 1e300, "other"},
        Case{"Pl2Pow64Plus2", "pl", 18446744073709551616.0 + 4096, "many"},
        Case{"Ru1e22Plus1", "ru", 1e22 + 2097152, "few"},
        Case{"EnNaN", "en", std::numeric_limits<double>::quiet_NaN(), "other"},
        Case{"FrNaNCountsAsZero", "fr", std::numeric_limits<double>::quiet_NaN(), "one"},
        Case{"EnInf", "en", kInf, "other"}, Case{"EsInf", "es", -kInf, "other"},
        Case{"PlInf", "pl", kInf, "many"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace i18n::plural
