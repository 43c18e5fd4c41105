#pragma once
// UTF-8 / UTF-16 checks and conversions without any library: the Windows layer builds
// this file on its own.

#include <optional>
#include <string>
#include <string_view>

namespace kalvo {

bool is_valid_utf8(std::string_view bytes);

// Strict conversion of UTF-16 units: nothing when a surrogate is unpaired.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units);

// UTF-8 (assumed valid) to UTF-16 units.
std::u16string utf8_to_utf16(std::string_view utf8);

} // namespace kalvo
