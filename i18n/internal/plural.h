// Plural categories by language, for choosing the cases of a plural message.
#pragma once

#include <string_view>

namespace i18n::plural {

// One of "one", "few", "many", "other" for the number `x` in the language
// named by `language_id` ("fi", "pt-PT", "pt_PT", "ru", ...). Any double is
// accepted: NaN counts as 0, and infinities and huge values keep their
// exact integer part.
std::string_view category(std::string_view language_id, double x);

}  // namespace i18n::plural
