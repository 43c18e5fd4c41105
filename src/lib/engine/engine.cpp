#include "engine/engine.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"

namespace kalvo {

namespace {

// Stands in when no desktop can be watched (no display): every tick finds no window,
// while the extension test goes on.
class NoDesktop final : public platform::Desktop {
public:
    std::optional<platform::ForegroundWindow> foreground_window() override { return std::nullopt; }
    void close_tab(const platform::ForegroundWindow&) override {}
};

// Allowance and cooldown of "curious" and "one_reel"; `allowance` in seconds.
bool decide_allowance(AppState& state, std::uint64_t now, std::uint64_t allowance) {
    if (state.cooldown_until > now) return true;
    if (state.session_started_at == 0) {
        state.session_started_at = now;
        return false;
    }
    if (now - state.session_started_at < allowance) return false;
    state.cooldown_until = now + state.cooldown_duration_minutes * 60;
    state.session_started_at = 0;
    return true;
}

} // namespace

void end_pause_if_due(AppState& state, std::uint64_t now) {
    if (state.mode == mode::pause && now >= state.break_until) {
        state.mode = state.previous_mode;
        state.break_until = 0;
    }
}

bool rules_match(const std::vector<Rule>& rules, std::string_view title, std::string_view process_name) {
    // Lower-cased once per tick, and only when some rule is tested.
    std::optional<std::string> lower_title;
    std::optional<std::string> lower_process;
    for (const Rule& rule : rules) {
        if (!rule.enabled) continue;
        if (!lower_title) {
            lower_title = to_lower_full(title);
            lower_process = to_lower_full(process_name);
        }
        const std::string pattern = to_lower_full(rule.pattern);
        if (lower_title->find(pattern) != std::string::npos) return true;
        if (lower_process->find(pattern) != std::string::npos) return true;
    }
    return false;
}

bool decide_block(AppState& state, std::uint64_t now) {
    if (state.mode == mode::focus_shield) return true;
    if (state.mode == mode::curious) return decide_allowance(state, now, CURIOUS_ALLOWANCE_SECS);
    if (state.mode == mode::one_reel) return decide_allowance(state, now, ONE_REEL_ALLOWANCE_SECS);
    return false;
}

bool extension_timed_out(const AppState& state, std::uint64_t now) {
    return state.last_extension_ping != 0 && now - state.last_extension_ping > EXTENSION_TIMEOUT_SECS &&
           state.extension_active;
}

void check_extension_timeout(AppHandle& app, BlockerState& state) {
    auto record = state.app_state.lock();
    const std::uint64_t now = app.now();
    if (extension_timed_out(*record, now)) {
        record->extension_active = false;
        app.emit(EVENT_STATE_UPDATED, state_to_json(*record));
    }
}

void check_and_enforce(AppHandle& app, BlockerState& state, platform::Desktop& desktop) {
    const std::optional<platform::ForegroundWindow> window = desktop.foreground_window();
    if (!window) return;
    const std::uint64_t now = app.now();

    auto record = state.app_state.lock();
    record->active_process_name = window->process_name;
    record->active_window_title = window->title;
    end_pause_if_due(*record, now);

    // The program's own windows are never blocked: a rule that matched one would close the
    // program's own page at every tick and keep the user from the rule list that undoes it.
    if (!window->own_process && rules_match(record->rules, window->title, window->process_name) &&
        decide_block(*record, now)) {
        // All under the lock, so the page never sees a block half counted.
        desktop.close_tab(*window);
        record_block(*record, now);
        save_state(get_state_path(app), *record);
        app.emit(EVENT_BLOCK_TRIGGERED, "null");
        focus_main_window(app);
    }
    app.emit(EVENT_STATE_UPDATED, state_to_json(*record));
}

void enforcement_loop(AppHandle& app) {
    // The enforcement thread's own connection to the desktop, kept for its whole life.
    std::unique_ptr<platform::Desktop> desktop = platform::open_desktop();
    if (!desktop) {
        std::fputs("kalvo: no desktop to watch; windows are not blocked\n", stderr);
        desktop = std::make_unique<NoDesktop>();
    }
    for (;;) {
        check_extension_timeout(app, app.blocker_state());
        check_and_enforce(app, app.blocker_state(), *desktop);
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_INTERVAL_MS));
    }
}

} // namespace kalvo
