/*
 * Tests how a requested locale turns into an ordered list of catalogues and how messages are then
 * looked up along it. The first part gives fallback_chain a tag and a list of ids; the second
 * builds Translator objects over two small catalogues made in the fixture. The last part uses
 * set_locale, t and locale, which share one translator for the whole process, and ends with
 * threads that read and switch it at the same time.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace i18n {
namespace {

using Ids = std::vector<std::string>;

struct ChainCase {
  const char* name;
  const char* tag;
  Ids available;
  Ids want;
};

class FallbackChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(FallbackChainTest, Chain) {
  EXPECT_EQ(fallback_chain(GetParam().tag, GetParam().available), GetParam().want);
}

const Ids kEnFi{"en", "fi"};

// The first row shows the rule: fi-FI is shortened to fi, which kEnFi holds, and en is added last,
// giving fi, en. zh-Hant-TW matches at no length and leaves en alone. With no catalogues the chain
// is still en, so its ids need not be loaded.
INSTANTIATE_TEST_SUITE_P(
    I18n, FallbackChainTest,
    testing::Values(
        ChainCase{"FiFI", "fi-FI", kEnFi, {"fi", "en"}},
        ChainCase{"FiUnderscoreFI", "fi_FI", kEnFi, {"fi", "en"}},
        ChainCase{"UpperFI", "FI", kEnFi, {"fi", "en"}},
        ChainCase{"EnUS", "en-US", kEnFi, {"en"}},
        ChainCase{"SvSE", "sv-SE", kEnFi, {"en"}},
        ChainCase{"ZhHantTW", "zh-Hant-TW", kEnFi, {"en"}},
        ChainCase{"Empty", "", kEnFi, {"en"}},
        ChainCase{"EmptySubtagCounts", "fi--x", kEnFi, {"fi", "en"}},
        ChainCase{"TrailingDash", "fi-", kEnFi, {"fi", "en"}},
        // The chain holds the id as the catalogue writes it, and longer
        // candidates come first.
        ChainCase{"CatalogueSpelling", "PT_br", {"en", "pt", "pt-BR"}, {"pt-BR", "pt", "en"}},
        ChainCase{"FirstMatchingIdOnly", "fi", {"FI", "fi"}, {"FI", "en"}},
        ChainCase{"EnAppendedOnlyOnce", "en-GB", {"en", "en-GB"}, {"en-GB", "en"}},
        // "EN" is not byte for byte "en", so "en" is still appended.
        ChainCase{"EnComparedExactly", "en", {"EN"}, {"EN", "en"}},
        ChainCase{"NoCatalogues", "fi", {}, {"en"}}),
    [](const testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

// A small pair of catalogues for the translator's own rules.
class I18nTranslatorTest : public testing::Test {
 protected:
  static catalog::LocaleFile file(std::string name, std::vector<std::pair<std::string, std::string>> messages) {
    catalog::LocaleFile f;
    f.name = std::move(name);
    for (auto& [k, v] : messages) f.messages.emplace(k, catalog::Entry{v, {}, {}});
    return f;
  }

  void SetUp() override {
    map_.emplace("en", file("English", {{"greet", "Hello {name}"},
                                        {"only.en", "English only"},
                                        {"count", "{n, plural, one {# item} other {# items}}"},
                                        {"broken.en", "fine in English"}}));
    // The French broken.en has a plural without an other branch, while the English text under the
    // same key is plain. The pair shows whether a lookup goes on to English when the French text
    // fails to parse.
    map_.emplace("fr", file("Français", {{"greet", "Bonjour {name}"},
                                         {"count", "{n, plural, one {# objet} other {# objets}}"},
                                         {"broken.en", "{n, plural, one {x}}"}}));
  }

  catalog::Catalogues map_;
};

TEST_F(I18nTranslatorTest, LooksUpAlongTheChain) {
  // There is no catalogue for fr-CA, so the chain is fr and then en, and locale() gives its first
  // id. A key found in neither comes back as the key itself.
  const Translator fr("fr-CA", map_);
  EXPECT_EQ(fr.ids(), (Ids{"fr", "en"}));
  EXPECT_EQ(fr.locale(), "fr");
  EXPECT_EQ(fr.t("greet", {{"name", "Aino"}}), "Bonjour Aino");
  EXPECT_EQ(fr.t("only.en"), "English only");
  EXPECT_EQ(fr.t("nowhere.at.all"), "nowhere.at.all");
  // The rule of the catalogue that holds the message picks the case.
  EXPECT_EQ(fr.t("count", {{"n", 1.5}}), "1.5 objet");
  EXPECT_EQ(Translator("en", map_).t("count", {{"n", 1.5}}), "1.5 items");
}

TEST_F(I18nTranslatorTest, MessageThatDoesNotParseComesBackRaw) {
  // No fallback to English either: the first catalogue with the key decides.
  EXPECT_EQ(Translator("fr", map_).t("broken.en", {{"n", 1}}), "{n, plural, one {x}}");
}

TEST_F(I18nTranslatorTest, ChainKeepsOnlyLoadedCatalogues) {
  const Translator sv("sv", map_);
  EXPECT_EQ(sv.ids(), Ids{"en"});
  EXPECT_EQ(sv.t("greet", {{"name", "x"}}), "Hello x");

  // Over an empty map the chain's en is dropped as well, so ids() is empty. locale() still answers
  // en, and a lookup gives back the key.
  const catalog::Catalogues none;
  const Translator empty("fi", none);
  EXPECT_TRUE(empty.ids().empty());
  EXPECT_EQ(empty.locale(), "en");
  EXPECT_EQ(empty.t("greet"), "greet");
}

// The process-wide translator over the embedded catalogues. Every test sets
// the locale it needs first.
TEST(I18nProcessTranslatorTest, SetLocaleFollowsTheChain) {
  set_locale("fi_FI");
  EXPECT_EQ(locale(), "fi");
  EXPECT_EQ(t("notify.someone"), "Joku");

  set_locale("FI");
  EXPECT_EQ(locale(), "fi");

  // Neither sv nor the empty tag matches a catalogue, so both end at en. The fi set just before
  // must not linger.
  set_locale("sv");
  EXPECT_EQ(locale(), "en");
  set_locale("");
  EXPECT_EQ(locale(), "en");
  EXPECT_EQ(t("notify.someone"), "Someone");
  EXPECT_EQ(t("no.such.key"), "no.such.key");
}

TEST(I18nProcessTranslatorTest, PluralInEachLanguage) {
  set_locale("fi");
  EXPECT_EQ(t("notify.newMessage.fold", {{"count", 3}}), "3 uutta viestiä");
  EXPECT_EQ(t("notify.newMessage.title", {{"title", "Kerho"}}), "Uusi viesti: Kerho");
  set_locale("en");
  EXPECT_EQ(t("notify.newMessage.fold", {{"count", 3}}), "3 new messages");
  EXPECT_EQ(t("notify.newMessage.body", {{"author", "Aino"}, {"text", "hi"}}), "Aino: hi");
}

TEST(I18nProcessTranslatorTest, LocIgnoresTheLocale) {
  set_locale("fi");
  // The whole map is compared, so a further catalogue that has this key means extending the
  // expected value.
  EXPECT_EQ(loc("notify.someone"), (std::map<std::string, std::string>{{"en", "Someone"}, {"fi", "Joku"}}));
  EXPECT_TRUE(loc("no.such.key").empty());
  // Raw text, placeholders and all.
  EXPECT_EQ(loc("notify.newMessage.fold").at("en"),
            "{count, plural, one {# new message} other {# new messages}}");
}

TEST(I18nProcessTranslatorTest, ReadersAndWritersTogether) {
  // Translations running while the locale changes see one whole translator
  // or the other, never a mix.
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([] {
      // Even steps set en and odd ones fi. Step 199 is the last, so both writers finish on fi.
      for (int i = 0; i < 200; ++i) set_locale(i % 2 ? "fi" : "en");
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        // A writer may switch the locale between the calls to t and locale, so each result is
        // checked by itself and the two are not compared.
        const std::string s = t("notify.someone");
        EXPECT_TRUE(s == "Joku" || s == "Someone") << s;
        const std::string l = locale();
        EXPECT_TRUE(l == "fi" || l == "en") << l;
      }
    });
  // Destroying a joinable std::thread ends the process, so all six are joined before the vector
  // goes.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace i18n
