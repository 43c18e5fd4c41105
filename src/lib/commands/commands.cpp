#include "commands/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "core/fatal.hpp"
#include "core/json.hpp"
#include "core/process_exit.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace kalvo {
namespace {

using nlohmann::json;

// An argument that is missing or of the wrong type; its message is the call's error.
struct ArgumentError {
    std::string message;
};

// Reads one call's named arguments. Every error names the command and the key.
class Arguments {
public:
    Arguments(std::string_view command, const json& args) : command_(command), args_(args) {}

    std::string text(std::string_view key) const {
        const json& value = find(key);
        if (!value.is_string()) fail(key, "expected a string");
        return value.get<std::string>();
    }

    bool flag(std::string_view key) const {
        const json& value = find(key);
        if (!value.is_boolean()) fail(key, "expected true or false");
        return value.get<bool>();
    }

    // The reader holds a number as unsigned only when it was written as a whole number
    // without sign, fraction or exponent and fits 64 bits; anything else is refused.
    std::uint64_t count(std::string_view key) const {
        const json& value = find(key);
        if (!value.is_number_unsigned()) fail(key, "expected a whole number from 0 to 18446744073709551615");
        return value.get<std::uint64_t>();
    }

private:
    const json& find(std::string_view key) const {
        if (args_.is_object()) {
            auto it = args_.find(key);
            if (it != args_.end()) return *it;
        }
        fail(key, "missing required key");
    }

    [[noreturn]] void fail(std::string_view key, std::string_view problem) const {
        throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                            "`: " + std::string(problem)};
    }

    std::string_view command_;
    const json& args_;
};

// Runs a state command's effect under the lock, saves when the effect asks for it, and
// replies with a copy of the state taken before the lock is released.
template <typename Effect>
void run_state_command(AppHandle& app, ReplyChannel& reply, Effect effect) {
    BlockerState& blocker = app.blocker_state();
    AppState copy;
    {
        auto state = blocker.app_state.lock();
        const bool saves = effect(*state);
        if (saves) save_state(get_state_path(app), *state);
        copy = copy_state(*state);
    }
    reply.resolve(state_to_json(copy));
}

void remove_rules_with_pattern(AppState& state, const std::string& pattern) {
    std::erase_if(state.rules, [&](const Rule& rule) { return rule.pattern == pattern; });
}

// Leaving a mode other than "pause" remembers it, so that a pause can return to it.
void remember_mode(AppState& state) {
    if (state.mode != mode::pause) state.previous_mode = state.mode;
}

void get_state(AppHandle& app, const Arguments&, ReplyChannel& reply) {
    run_state_command(app, reply, [](AppState&) { return false; });
}

void set_mode(AppHandle& app, const Arguments& args, ReplyChannel& reply) {
    std::string new_mode = args.text("mode");
    run_state_command(app, reply, [&](AppState& state) {
        remember_mode(state);
        state.mode = std::move(new_mode);
        state.session_started_at = 0;
        return true;
    });
}

void add_rule(AppHandle& app, const Arguments& args, ReplyChannel& reply) {
    std::string text = args.text("pattern");
    run_state_command(app, reply, [&](AppState& state) {
        std::string pattern = normalize_pattern(text);
        if (pattern.empty()) return false;
        auto same = [&](const Rule& rule) { return rule.pattern == pattern; };
        if (std::any_of(state.rules.begin(), state.rules.end(), same)) return false;
        state.rules.push_back(Rule{std::move(pattern), true});
        return true;
    });
}

void toggle_rule(AppHandle& app, const Arguments& args, ReplyChannel& reply) {
    std::string pattern = args.text("pattern");
    bool enabled = args.flag("enabled");
    run_state_command(app, reply, [&](AppState& state) {
        auto rule = std::find_if(state.rules.begin(), state.rules.end(),
                                 [&](const Rule& r) { return r.pattern == pattern; });
        if (rule == state.rules.end()) return false;
        rule->enabled = enabled;
        return true;
    });
}

void delete_rule(AppHandle& app, const Arguments& args, ReplyChannel& reply) {
    std::string pattern = args.text("pattern");
    run_state_command(app, reply, [&](AppState& state) {
        remove_rules_with_pattern(state, pattern);
        return true;
    });
}

void start_break(AppHandle& app, const Arguments& args, ReplyChannel& reply) {
    std::uint64_t minutes = args.count("minutes");
    run_state_command(app, reply, [&](AppState& state) {
        std::uint64_t now = app.now();
        remember_mode(state);
        state.mode = mode::pause;
        state.break_until = now + minutes * 60;  // wraps modulo 2^64, unchecked
        return true;
    });
}

void end_break(AppHandle& app, const Arguments&, ReplyChannel& reply) {
    run_state_command(app, reply, [](AppState& state) {
        state.mode = state.previous_mode;
        state.break_until = 0;
        return true;
    });
}

void update_settings(AppHandle& app, const Arguments& args, ReplyChannel& reply) {
    std::uint64_t cooldown = args.count("cooldownDurationMinutes");
    std::uint64_t pause = args.count("pauseDurationMinutes");
    bool autostart = args.flag("autostartEnabled");
    run_state_command(app, reply, [&](AppState& state) {
        state.cooldown_duration_minutes = cooldown;
        state.pause_duration_minutes = pause;
        if (autostart != state.autostart_enabled) {
            state.autostart_enabled = autostart;
            platform::set_autostart(autostart);
        }
        return true;
    });
}

// A save under way on another thread ends first: the process must not end in the middle of
// writing the state file.
[[noreturn]] void exit_app(AppHandle& app, const Arguments&, ReplyChannel&) { exit_after_saves(app, 0); }

void open_url(AppHandle&, const Arguments& args, ReplyChannel& reply) {
    std::string url = args.text("url");
    platform::open_url(url);
    reply.resolve("null");
}

using Command = void (*)(AppHandle&, const Arguments&, ReplyChannel&);

constexpr std::array<std::pair<std::string_view, Command>, 10> COMMANDS = {{
    {"get_state", get_state},
    {"set_mode", set_mode},
    {"add_rule", add_rule},
    {"toggle_rule", toggle_rule},
    {"delete_rule", delete_rule},
    {"start_break", start_break},
    {"end_break", end_break},
    {"update_settings", update_settings},
    {"exit_app", exit_app},
    {"open_url", open_url},
}};

// Removes every occurrence of `needle` in one pass from left to right: text that forms a
// new occurrence only once another is gone stays.
std::string remove_all(std::string_view text, std::string_view needle) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos; from = at + needle.size())
        out.append(text.substr(from, at - from));
    out.append(text.substr(from));
    return out;
}

} // namespace

bool handle_command(AppHandle& app, std::string_view name, const nlohmann::json& args, ReplyChannel& reply) {
    auto entry = std::find_if(COMMANDS.begin(), COMMANDS.end(), [&](const auto& c) { return c.first == name; });
    if (entry == COMMANDS.end()) return false;
    try {
        entry->second(app, Arguments(entry->first, args), reply);
    } catch (const ArgumentError& error) {
        reply.reject(error.message);
    }
    return true;
}

std::string normalize_pattern(std::string_view text) {
    std::string pattern = to_lower_full(trim_white_space(text));
    pattern = remove_all(pattern, "https://");
    pattern = remove_all(pattern, "http://");
    if (pattern.starts_with("www.")) pattern.erase(0, 4);
    while (pattern.ends_with('*')) pattern.pop_back();
    while (pattern.ends_with('/')) pattern.pop_back();
    pattern.erase(0, pattern.find_first_not_of('/'));
    return pattern;
}

} // namespace kalvo
