// Small text helpers of the key-slot module: Unicode white space, quoting in
// the escaped "debug" form, and lossy UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace keyslots::text {

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view s);

// Splits at runs of White_Space characters; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

using common::debug_quote;

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace keyslots::text
