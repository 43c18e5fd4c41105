#pragma once
// The enforcement engine: one tick every 400 ms on a thread of its own.

#include <cstdint>

#include "core/app_handle.hpp"
#include "platform/desktop.hpp"

namespace kalvo {

inline constexpr unsigned POLL_INTERVAL_MS = 400;
inline constexpr std::uint64_t EXTENSION_TIMEOUT_SECS = 8;
inline constexpr std::uint64_t CURIOUS_ALLOWANCE_SECS = 300;
inline constexpr std::uint64_t ONE_REEL_ALLOWANCE_SECS = 60;

// The body of the enforcement thread; never returns.
[[noreturn]] void enforcement_loop(AppHandle& app);

// One tick against the given desktop.
void check_and_enforce(AppHandle& app, BlockerState& state, platform::Desktop& desktop);

// Raises the window "main" (unminimise, show, focus); errors are ignored.
inline void focus_main_window(AppHandle& app) { app.focus_window(MAIN_WINDOW_LABEL); }

} // namespace kalvo
