// Lower-case hexadecimal text of bytes, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Two lower-case digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Accepts either case; absent on odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The value of one hex digit, or -1.
int hex_digit_value(char c);

}  // namespace common
