#include "core/app_state.hpp"

#include <chrono>
#include <ctime>
#include <limits>

#include "core/fatal.hpp"

namespace kalvo {

std::uint64_t unix_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    if (seconds < 0) fatal("the system clock reads earlier than the Unix epoch");
    return static_cast<std::uint64_t>(seconds);
}

std::size_t weekday_index(std::uint64_t t) {
    std::tm local{};
    if (t <= static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
        const auto when = static_cast<std::time_t>(t);
        // The zone is read afresh each time, so a change of the system's zone while the program
        // runs (a laptop that travels) files the next block under the new local day.
#ifdef _WIN32
        _tzset();
        const bool converted = localtime_s(&local, &when) == 0;
#else
        tzset();
        const bool converted = localtime_r(&when, &local) != nullptr;
#endif
        if (converted) return static_cast<std::size_t>((local.tm_wday + 6) % 7);  // tm_wday: 0 = Sunday
    }
    // Far beyond any clock reading, where the C library gives up: the UTC day
    // (1970-01-01 was a Thursday).
    return static_cast<std::size_t>((t / 86400 + 3) % 7);
}

void record_block(AppState& state, std::uint64_t now) {
    state.block_count += 1;  // unsigned: wraps at 2^32
    state.time_saved_minutes += MINUTES_SAVED_PER_BLOCK;
    const std::size_t slot = weekday_index(now);
    if (slot < state.weekly_history.size()) state.weekly_history[slot] += 1;
}

std::vector<std::uint32_t> default_weekly_history() {
    return std::vector<std::uint32_t>(WEEKLY_HISTORY_DAYS, 0);
}

AppState default_state() {
    AppState state;
    state.mode = mode::focus_shield;
    state.previous_mode = mode::focus_shield;
    for (std::string_view pattern : DEFAULT_RULES) state.rules.push_back(Rule{std::string(pattern), true});
    state.cooldown_duration_minutes = DEFAULT_COOLDOWN_MINUTES;
    state.pause_duration_minutes = DEFAULT_PAUSE_MINUTES;
    state.autostart_enabled = true;
    state.extension_active = false;
    state.weekly_history = default_weekly_history();
    return state;
}

AppState copy_state(const AppState& state) {
    return state;  // every member is a value type: the copy shares nothing
}

} // namespace kalvo
