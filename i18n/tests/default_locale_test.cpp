#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace i18n {
namespace {

// Runs in a process of its own: nothing has chosen a locale yet.
TEST(I18nDefaultLocaleTest, EnglishBeforeAnySetLocale) {
  EXPECT_EQ(t("notify.someone"), "Someone");
  EXPECT_EQ(t("notify.newMessage.fold", {{"count", 1}}), "1 new message");
  EXPECT_EQ(locale(), "en");
}

}  // namespace
}  // namespace i18n
