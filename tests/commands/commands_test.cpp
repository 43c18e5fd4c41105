/*
 * Checks each command the app handles through a table of cases. Every case builds a default state,
 * bends it with its before step, runs the command on a fake app through testing::call, then
 * compares the reply, the live state and the saved file, and requires that no event was emitted
 * and no window focused. Further tests cover names that no command answers, saves that follow one
 * another, and exit_app run in child processes, some of which hold the state lock. The last test
 * traces the steps normalize_pattern takes, in order.
 */
#include <cctype>
#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "core/json.hpp"
#include "core/state_file.hpp"
#include "commands/command_helpers.hpp"

namespace kalvo {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

using testing::FakeApp;
using testing::TempDir;

constexpr std::uint64_t FAKE_NOW = 1'700'000'000;  // the fake clock

// Which reply a case expects: the state as JSON text, the JSON null, or a rejection message.
enum class Reply { state, null, error };

// One row of the command table; before and after are lambdas that edit a state in place, so a row
// names only the fields it touches.
struct CommandCase {
    std::string title;
    std::string command;
    std::string args = "{}";
    std::function<void(AppState&)> before = nullptr;  // applied to the fresh default state
    std::function<void(AppState&)> after = nullptr;   // the expected change; none = unchanged
    Reply reply = Reply::state;
    // True when the command must write the state file; when false the test requires that no file
    // exists at all.
    bool saves = false;
    std::string error_key = "";  // the key that an error must name
};

// Lets googletest print a row by its title in failure messages instead of dumping its bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.title; }

// An argument that the reader refuses: an error naming the command and the key, no change.
CommandCase refused(std::string command, std::string args, std::string key) {
    // With no before or after step and saves left false, a refusal must leave the default state as
    // it was and create no state file.
    return {.title = command + " refuses " + args,
            .command = command,
            .args = args,
            .reply = Reply::error,
            .error_key = key};
}

// Pattern a appears twice, so toggle_rule can be seen to change only the first match while
// delete_rule removes both.
std::vector<Rule> rules_abca() { return {{"a", true}, {"b", true}, {"a", true}}; }

const std::vector<CommandCase> COMMAND_CASES = {
    // get_state
    {.title = "get_state replies with the live state",
     .command = "get_state",
     .args = R"({"unused": [1, 2]})",
     .before = [](AppState& s) { s.mode = "curious"; }},

    // set_mode
    {.title = "set_mode remembers the mode it leaves and ends the allowance",
     .command = "set_mode",
     .args = R"({"mode": "one_reel"})",
     .before = [](AppState& s) { s.mode = "curious", s.session_started_at = 123, s.cooldown_until = 456; },
     .after = [](AppState& s) { s.previous_mode = "curious", s.mode = "one_reel", s.session_started_at = 0; },
     .saves = true},
    {.title = "set_mode pause keeps break_until",
     .command = "set_mode",
     .args = R"({"mode": "pause"})",
     .before = [](AppState& s) { s.mode = "curious"; },
     .after = [](AppState& s) { s.previous_mode = "curious", s.mode = "pause"; },
     .saves = true},
    {.title = "set_mode during a pause keeps previous_mode and break_until, stores any text",
     .command = "set_mode",
     .args = R"({"mode": "Curious"})",
     .before = [](AppState& s) { s.mode = "pause", s.previous_mode = "one_reel", s.break_until = FAKE_NOW + 60; },
     .after = [](AppState& s) { s.mode = "Curious"; },
     .saves = true},
    refused("set_mode", R"({"mode": 5})", "mode"),
    refused("set_mode", R"({"Mode": "pause"})", "mode"),

    // add_rule
    {.title = "add_rule appends the normalised pattern",
     .command = "add_rule",
     .args = "{\"pattern\": \" \\u00a0HTTPS://WWW.Example.COM/Path/** \"}",
     .after = [](AppState& s) { s.rules.push_back({"example.com/path", true}); },
     .saves = true},
    {.title = "add_rule of a pattern that exists once normalised",
     .command = "add_rule",
     .args = R"({"pattern": "  http://www.EXAMPLE.com/A//**\t"})",
     .before = [](AppState& s) { s.rules = {{"example.com/a", false}}; }},
    {.title = "add_rule of blanks only", .command = "add_rule", .args = R"({"pattern": " \t\n "})"},
    {.title = "add_rule of the empty text", .command = "add_rule", .args = R"({"pattern": ""})"},
    {.title = "add_rule of www. only", .command = "add_rule", .args = R"({"pattern": "WWW."})"},
    {.title = "add_rule of slashes then stars", .command = "add_rule", .args = R"({"pattern": "https:////**"})"},
    {.title = "add_rule keeps a star before a slash",
     .command = "add_rule",
     .args = R"({"pattern": "*/*"})",
     .after = [](AppState& s) { s.rules.push_back({"*", true}); },
     .saves = true},
    {.title = "add_rule keeps stars that a slash follows",
     .command = "add_rule",
     .args = R"({"pattern": "example.com/a**/"})",
     .before = [](AppState& s) { s.rules = {{"example.com/a", true}}; },
     .after = [](AppState& s) { s.rules.push_back({"example.com/a**", true}); },
     .saves = true},
    refused("add_rule", R"({"pattern": null})", "pattern"),

    // toggle_rule
    {.title = "toggle_rule changes the first rule of that pattern only",
     .command = "toggle_rule",
     .args = R"({"pattern": "a", "enabled": false})",
     .before = [](AppState& s) { s.rules = rules_abca(); },
     .after = [](AppState& s) { s.rules[0].enabled = false; },
     .saves = true},
    {.title = "toggle_rule of an unknown pattern",
     .command = "toggle_rule",
     .args = R"({"pattern": "c", "enabled": false})",
     .before = [](AppState& s) { s.rules = rules_abca(); }},
    {.title = "toggle_rule compares exactly, without normalising",
     .command = "toggle_rule",
     .args = R"({"pattern": " A", "enabled": false})",
     .before = [](AppState& s) { s.rules = rules_abca(); }},
    {.title = "toggle_rule with a string flag",
     .command = "toggle_rule",
     .args = R"({"pattern": "a", "enabled": "false"})",
     .before = [](AppState& s) { s.rules = rules_abca(); },
     .reply = Reply::error,
     .error_key = "enabled"},
    refused("toggle_rule", R"({"pattern": "a", "enabled": 0})", "enabled"),
    refused("toggle_rule", R"({"enabled": true})", "pattern"),

    // delete_rule
    {.title = "delete_rule removes every rule of that pattern",
     .command = "delete_rule",
     .args = R"({"pattern": "a"})",
     .before = [](AppState& s) { s.rules = rules_abca(); },
     .after = [](AppState& s) { s.rules = {{"b", true}}; },
     .saves = true},
    {.title = "delete_rule of an unknown pattern still saves",
     .command = "delete_rule",
     .args = R"({"pattern": "zzz"})",
     .saves = true},
    refused("delete_rule", R"({"pattern": ["a"]})", "pattern"),

    // start_break
    {.title = "start_break pauses from now",
     .command = "start_break",
     .args = R"({"minutes": 15})",
     .before = [](AppState& s) { s.mode = "curious"; },
     .after = [](AppState& s) { s.previous_mode = "curious", s.mode = "pause", s.break_until = FAKE_NOW + 900; },
     .saves = true},
    {.title = "start_break during a pause restarts it and keeps previous_mode",
     .command = "start_break",
     .args = R"({"minutes": 0})",
     .before = [](AppState& s) { s.mode = "pause", s.previous_mode = "one_reel", s.break_until = 5; },
     .after = [](AppState& s) { s.break_until = FAKE_NOW; },
     .saves = true},
    {.title = "start_break wraps at 64 bits",
     .command = "start_break",
     .args = R"({"minutes": 18446744073709551615})",
     .after = [](AppState& s) { s.mode = "pause", s.break_until = FAKE_NOW - 60; },
     .saves = true},
    refused("start_break", R"({"minutes": -5})", "minutes"),
    refused("start_break", R"({"minutes": -0})", "minutes"),
    refused("start_break", R"({"minutes": 1.5})", "minutes"),
    refused("start_break", R"({"minutes": 1.0})", "minutes"),
    refused("start_break", R"({"minutes": 1e3})", "minutes"),
    refused("start_break", R"({"minutes": 18446744073709551616})", "minutes"),
    refused("start_break", R"({"minutes": "15"})", "minutes"),
    refused("start_break", R"({"minutes": null})", "minutes"),
    refused("start_break", R"({"minutes": true})", "minutes"),
    refused("start_break", "{}", "minutes"),
    refused("start_break", "[15]", "minutes"),

    // end_break
    {.title = "end_break returns to previous_mode whatever the mode",
     .command = "end_break",
     .before = [](AppState& s) { s.mode = "curious", s.previous_mode = "one_reel", s.break_until = 77; },
     .after = [](AppState& s) { s.mode = "one_reel", s.break_until = 0; },
     .saves = true},

    // update_settings (the autostart flag's own tests live with the platform layer)
    {.title = "update_settings stores both durations",
     .command = "update_settings",
     .args = R"({"cooldownDurationMinutes": 30, "pauseDurationMinutes": 0, "autostartEnabled": true})",
     .after = [](AppState& s) { s.cooldown_duration_minutes = 30, s.pause_duration_minutes = 0; },
     .saves = true},
    refused("update_settings", R"({"cooldownDurationMinutes": "30", "pauseDurationMinutes": 5, "autostartEnabled": false})",
            "cooldownDurationMinutes"),
    refused("update_settings", R"({"cooldownDurationMinutes": 30, "pauseDurationMinutes": 0.5, "autostartEnabled": false})",
            "pauseDurationMinutes"),
    refused("update_settings", R"({"cooldownDurationMinutes": 30, "pauseDurationMinutes": 5})", "autostartEnabled"),

    // open_url
    {.title = "open_url of another scheme",
     .command = "open_url",
     .args = R"({"url": "ftp://example.com"})",
     .reply = Reply::null},
    refused("open_url", R"({"URL": "https://example.com"})", "url"),
};

// Fixture that points XDG_CONFIG_HOME at a fresh temporary folder for each case, so anything the
// commands place under the configuration home lands in a throwaway folder.
class CommandTable : public ::testing::TestWithParam<CommandCase> {
protected:
    TempDir config_dir;  // where an autostart entry would go, never the user's own
    // Declared after config_dir, so the folder exists before its path is read; teardown runs in
    // reverse, so the variable is restored before the folder is removed.
    testing::ScopedEnv config_home{"XDG_CONFIG_HOME", config_dir.path().string()};
};

TEST_P(CommandTable, RepliesAndSavesAsTheTableSays) {
    const CommandCase& c = GetParam();
    // Expected and initial states are separate copies, so the after step changes only the
    // expectation and the fake app gets its own state to mutate.
    AppState initial = default_state();
    if (c.before) c.before(initial);
    AppState expected = copy_state(initial);
    if (c.after) c.after(expected);
    FakeApp app(copy_state(initial));

    // testing::call also checks that handle_command accepted the name and replied exactly once.
    auto reply = testing::call(app, c.command, c.args);

    switch (c.reply) {
    case Reply::state:
        // A command that succeeds replies with the whole state it ends with, serialised exactly as
        // state_to_json writes it.
        EXPECT_EQ(reply.resolved, state_to_json(expected));
        break;
    case Reply::null:
        EXPECT_EQ(reply.resolved, "null");
        break;
    case Reply::error:
        ASSERT_TRUE(reply.rejected.has_value());
        // Both the command name and the offending key must appear in backquotes, e.g.
        // `start_break` and `minutes`.
        EXPECT_NE(reply.rejected->find("`" + c.command + "`"), std::string::npos) << *reply.rejected;
        EXPECT_NE(reply.rejected->find("`" + c.error_key + "`"), std::string::npos) << *reply.rejected;
        break;
    }
    // Checked for every reply kind: refusals and commands that change nothing must leave the live
    // state equal to the unchanged expectation.
    EXPECT_EQ(testing::current_state(app), expected);
    // A saving command writes exactly the expected state; in every other case the file must not
    // exist, so a refusal also writes no copy of the old state.
    if (c.saves) EXPECT_EQ(testing::read_file(app.state_file()), state_to_json(expected));
    else EXPECT_FALSE(fs::exists(app.state_file()));
    // No command in the table emits an event or focuses a window.
    EXPECT_TRUE(app.emissions().empty());
    EXPECT_TRUE(app.focused().empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandTable, ::testing::ValuesIn(COMMAND_CASES),
                         [](const auto& info) {
                             // Test names are the index plus the title, with each non-alphanumeric
                             // byte turned into '_'. The index keeps names unique even when two
                             // titles collapse to the same characters. The cast to unsigned char
                             // keeps std::isalnum defined for bytes above 127.
                             std::string name = std::to_string(info.index) + "_";
                             for (char ch : info.param.title) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// handle_command must return false and send no reply for any name that differs from a command by
// case, spacing, style or a trailing NUL. State and disk must stay untouched, even though the
// arguments would suit set_mode.
TEST(Commands, OtherNamesAreNotHandled) {
    FakeApp app;
    // The sv literal keeps the embedded \0, so the last name is ten bytes long rather than nine.
    for (std::string_view name : {""sv, "Get_State"sv, "get_state "sv, "getState"sv, "exit"sv, "get_state\0"sv}) {
        testing::RecordedReply reply;
        EXPECT_FALSE(handle_command(app, name, nlohmann::json::parse(R"({"mode": "pause"})"), reply)) << name;
        EXPECT_EQ(reply.replies, 0);
    }
    EXPECT_EQ(testing::current_state(app), default_state());
    EXPECT_FALSE(fs::exists(app.state_file()));
}

// Each save writes the full record, so after add_rule and start_break the file still holds the
// rule added first together with the pause set later.
TEST(Commands, SuccessiveCommandsSaveTheWholeRecordEachTime) {
    FakeApp app;
    testing::call(app, "add_rule", R"({"pattern": "example.com"})");
    testing::call(app, "start_break", R"({"minutes": 1})");
    auto reply = testing::call(app, "get_state");
    // The table shows that get_state writes no file, so the file here is the one start_break
    // wrote, and it must equal the live state.
    EXPECT_EQ(testing::read_file(app.state_file()), reply.resolved);
    auto stored = std::get<AppState>(state_from_json(*reply.resolved));
    EXPECT_EQ(stored.rules.back(), (Rule{"example.com", true}));
    EXPECT_EQ(stored.mode, "pause");
}

// exit_app must end the process with status 0 inside handle_command, flushing C stdio buffers on
// the way out and saving no state.
TEST(CommandsDeathTest, ExitAppEndsAtOnceWithStatusZeroAfterFlushing) {
    FakeApp app;
    fs::path log = app.temp_root() / "buffered.log";
    // Runs in the death test's child process; the parent sees only the exit status and the files
    // the child left.
    auto exit_with_buffered_output = [&] {
        std::FILE* out = std::fopen(log.c_str(), "w");
        // A full buffer of 4096 bytes keeps the short text in memory, so it reaches the file only
        // if the exit flushes C streams.
        std::setvbuf(out, nullptr, _IOFBF, 4096);
        std::fputs("written before exit", out);
        testing::RecordedReply reply;
        handle_command(app, "exit_app", nlohmann::json::object(), reply);
    };
    EXPECT_EXIT(exit_with_buffered_output(), ::testing::ExitedWithCode(0), "");
    // Checked in the parent after the child has ended: the text is there only because the child
    // flushed it before exiting.
    EXPECT_EQ(testing::read_file(log), "written before exit");
    EXPECT_FALSE(fs::exists(app.state_file()));
}

// A save under way on another thread, which holds the state lock while it writes, ends before
// the process does: exit_app waits for the lock.
TEST(CommandsDeathTest, ExitAppLetsASaveUnderWayFinish) {
    FakeApp app;
    AppState saved = default_state();
    saved.block_count = 7;
    // The saver thread is never joined. If handle_command returned instead of ending the process,
    // destroying the joinable thread would call std::terminate and the exit status would not be 0.
    auto exit_during_save = [&] {
        std::promise<void> holding;
        std::thread saver([&] {
            auto state = app.blocker_state().app_state.lock();
            // Set only once the lock is held, so exit_app below is always called while the save is
            // under way.
            holding.set_value();
            // A slow disk: the write is still to come when exit_app is called.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            *state = saved;
            save_state(get_state_path(app), *state);
        });
        holding.get_future().wait();
        testing::RecordedReply reply;
        handle_command(app, "exit_app", nlohmann::json::object(), reply);
    };
    EXPECT_EXIT(exit_during_save(), ::testing::ExitedWithCode(0), "");
    // block_count 7 in the file shows that the delayed write completed before the process ended.
    EXPECT_EQ(testing::read_file(app.state_file()), state_to_json(saved));
}

// A save stuck for good (a disk that no longer answers) holds the lock for good: the exit waits
// for it only a while.
TEST(CommandsDeathTest, ExitAppEndsThoughASaveNeverFinishes) {
    FakeApp app;
    auto exit_during_stuck_save = [&] {
        std::promise<void> holding;
        std::thread stuck([&] {
            auto state = app.blocker_state().app_state.lock();
            holding.set_value();
            // A promise that nobody fulfils: this wait never returns, so the lock stays held until
            // the process ends.
            std::promise<void>().get_future().wait();
        });
        // Detached so that leaving the lambda never destroys a joinable thread.
        stuck.detach();
        holding.get_future().wait();
        testing::RecordedReply reply;
        handle_command(app, "exit_app", nlohmann::json::object(), reply);
    };
    // Passing here shows that exit_app still ends with status 0 while the lock is never released.
    EXPECT_EXIT(exit_during_stuck_save(), ::testing::ExitedWithCode(0), "");
}

struct NormalizeCase {
    const char* text;
    const char* pattern;
};

TEST(NormalizePattern, FollowsItsStepsInOrder) {
    const NormalizeCase cases[] = {
        // blanks by White_Space, trimmed first
        {" \t\n\v\f\r\u0085\u00a0example.com\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "example.com"},
        {"\u200bexample.com", "\u200bexample.com"},  // a zero-width space is no White_Space
        {"x.com /", "x.com "},
        {"  https://x.com/  ", "x.com"},
        // full lower-case, before the schemes and "www." are looked for
        {"HTTPS://WWW.YouTube.com/Shorts", "youtube.com/shorts"},
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},   // final sigma
        {"\u03a3\u0391", "\u03c3\u03b1"},                         // sigma that is not final
        {"\u0130stanbul", "i\u0307stanbul"},                       // grows by one character
        {"\u1e9e", "\u00df"},
        // schemes: every occurrence, in one pass each, https first
        {"a https://b https://c", "a b c"},
        {"https://http://x", "x"},
        {"http://https://x", "x"},
        {"hthttps://tps://x", "https://x"},
        {"hthttp://tp://x", "http://x"},
        {"https:/x", "https:/x"},
        // "www." once, at the start only
        {"www.www.x.com", "www.x.com"},
        {"x.com/www.y", "x.com/www.y"},
        {" www.x.com", "x.com"},
        // stars, then slashes at the end, then slashes at the start
        {"x.com/*/*", "x.com/*"},
        {"x.com/**/", "x.com/**"},
        {"//x.com//**", "x.com"},
        {"*/*", "*"},
        {"///www.x.com", "www.x.com"},
        // texts that become empty
        {"", ""},
        {" \u00a0\u3000 ", ""},
        {"https://", ""},
        {"WWW.", ""},
        {"/*", ""},
        {"//**", ""},
        {"http://www.//", ""},
    };
    // The text is streamed into the failure message so a failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(normalize_pattern(c.text), c.pattern) << "text: " << c.text;
}

} // namespace
} // namespace kalvo
