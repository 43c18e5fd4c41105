#pragma once
// The packaged configuration of Kalvo PC, compiled into the program.

#include <string_view>

#include "shell/context.hpp"

namespace kalvo {

inline constexpr std::string_view PRODUCT_NAME = "Kalvo PC";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.tavrine.kalvo";

// Assembles the packaged context around the embedded front end. No other input, no side
// effect; a fixed text that does not parse is a fatal error.
PackagedContext build_context(EmbeddedAssets assets);

} // namespace kalvo
