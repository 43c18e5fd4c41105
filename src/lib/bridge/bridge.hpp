#pragma once
// The local HTTP bridge of the companion browser extension.

#include <cstdint>

#include "core/app_handle.hpp"

namespace kalvo {

inline constexpr const char* BRIDGE_HOST = "127.0.0.1";
inline constexpr std::uint16_t BRIDGE_PORT = 3003;

// The body of the listener thread on 127.0.0.1:3003. Returns only when it cannot bind,
// after writing its message to stderr.
void bridge_listener(AppHandle& app);

} // namespace kalvo
