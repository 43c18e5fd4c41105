#pragma once
// Unicode helpers on UTF-8 text.

#include <string>
#include <string_view>

namespace kalvo {

// The Unicode default full lower-case mapping, locale-independent, with final sigma.
std::string to_lower_full(std::string_view utf8);

// Removes leading and trailing characters with the White_Space property.
std::string trim_white_space(std::string_view utf8);

} // namespace kalvo
