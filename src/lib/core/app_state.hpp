#pragma once
// The one state record of the program, its rules, and the helpers that count blocks.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

struct Rule {
    std::string pattern;
    bool enabled = true;

    bool operator==(const Rule&) const = default;
};

struct AppState {
    std::string mode;
    std::string previous_mode;
    std::uint64_t break_until = 0;
    std::uint64_t cooldown_until = 0;
    std::uint64_t session_started_at = 0;
    std::uint32_t block_count = 0;
    std::uint32_t time_saved_minutes = 0;
    std::vector<Rule> rules;
    std::string active_window_title;
    std::string active_process_name;
    std::uint64_t cooldown_duration_minutes = 0;
    std::uint64_t pause_duration_minutes = 0;
    bool autostart_enabled = false;
    bool extension_active = false;
    std::uint64_t last_extension_ping = 0;
    std::vector<std::uint32_t> weekly_history;

    bool operator==(const AppState&) const = default;
};

namespace mode {
inline constexpr std::string_view focus_shield = "focus_shield";
inline constexpr std::string_view curious = "curious";
inline constexpr std::string_view one_reel = "one_reel";
inline constexpr std::string_view pause = "pause";
} // namespace mode

inline constexpr std::size_t WEEKLY_HISTORY_DAYS = 7;
inline constexpr std::uint32_t MINUTES_SAVED_PER_BLOCK = 5;
inline constexpr std::uint64_t DEFAULT_COOLDOWN_MINUTES = 60;
inline constexpr std::uint64_t DEFAULT_PAUSE_MINUTES = 10;

// The seven default rules, generated from config/patterns.json, which the page reads too.
extern const std::array<std::string_view, 7> DEFAULT_RULES;
// TikTok's host: offered by the page as a preset, never a default rule.
extern const std::string_view TIKTOK_PATTERN;

// Whole seconds since the Unix epoch (UTC). A clock before the epoch is fatal.
std::uint64_t unix_now();

// Slot of `weekly_history` for Unix time t: its weekday on the user's local calendar, in the
// system's time zone (the one the page reads "today" from), 0 = Monday ... 6 = Sunday.
std::size_t weekday_index(std::uint64_t t);

// One more block, five more saved minutes and one more in the weekday slot of now
// (when the history has that slot); every counter wraps at 32 bits.
void record_block(AppState& state, std::uint64_t now);

std::vector<std::uint32_t> default_weekly_history();
AppState default_state();
AppState copy_state(const AppState& state);

} // namespace kalvo
