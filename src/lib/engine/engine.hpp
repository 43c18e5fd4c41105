#pragma once
// The enforcement engine: one tick every 400 ms on a thread of its own.

#include <cstdint>
#include <string_view>
#include <vector>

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

// The extension test of one loop pass: clears `extension_active` once the last ping is
// more than EXTENSION_TIMEOUT_SECS old, and then emits "state-updated".
void check_extension_timeout(AppHandle& app, BlockerState& state);

// Raises the window "main" (unminimise, show, focus); errors are ignored.
inline void focus_main_window(AppHandle& app) { app.focus_window(MAIN_WINDOW_LABEL); }

// The rules of a tick on the record alone: no clock, no I/O. The caller holds the lock.

// Ends a pause whose time is up: `mode` := `previous_mode`, `break_until` := 0.
void end_pause_if_due(AppState& state, std::uint64_t now);

// Whether an enabled rule's pattern occurs in the title or else in the process name,
// compared after the full Unicode lower-case mapping.
bool rules_match(const std::vector<Rule>& rules, std::string_view title, std::string_view process_name);

// The decision on a match at `now` by `mode`, with the allowance and cooldown of
// "curious" and "one_reel"; updates `session_started_at` and `cooldown_until` as it goes.
bool decide_block(AppState& state, std::uint64_t now);

// Whether the extension has been silent too long while marked active.
bool extension_timed_out(const AppState& state, std::uint64_t now);

} // namespace kalvo
