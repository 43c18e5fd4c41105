#pragma once
// What the X11 back end offers its other parts beyond desktop.hpp.

#include <cstdint>
#include <string_view>

namespace kalvo::platform {

// Brings the top-level window of process `pid` titled `title` to the front, unminimised:
// through the window manager (_NET_ACTIVE_WINDOW) when there is one, else by mapping,
// raising and focusing it. False when no display can be opened or no such window exists.
bool activate_window_of(std::uint32_t pid, std::string_view title);

} // namespace kalvo::platform
