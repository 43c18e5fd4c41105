#pragma once
// Unicode helpers on UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace kalvo {

// The Unicode default full lower-case mapping, locale-independent, with final sigma.
std::string to_lower_full(std::string_view utf8);

// Removes leading and trailing characters with the White_Space property.
std::string trim_white_space(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// Strict conversion of UTF-16 units: nothing when a surrogate is unpaired.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units);

} // namespace kalvo
