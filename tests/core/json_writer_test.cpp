/*
 * Tests that state_to_json writes an AppState as one compact JSON line: the exact text of the
 * default state, string escaping, and lists and integers at their limits. Each test starts from
 * default_state(), changes only the fields it checks, and looks for a fragment that includes the
 * next comma or closing brace.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace kalvo {
namespace {

TEST(StateToJson, DefaultStateIsOneCompactLineInFieldOrder) {
    // The text has no blanks or newlines, so changing any default value or the field order breaks
    // this literal.
    EXPECT_EQ(state_to_json(default_state()),
              R"({"mode":"focus_shield","previous_mode":"focus_shield","break_until":0,"cooldown_until":0,)"
              R"("session_started_at":0,"block_count":0,"time_saved_minutes":0,"rules":[)"
              R"({"pattern":"youtube.com/shorts","enabled":true},{"pattern":"m.youtube.com/shorts","enabled":true},)"
              R"({"pattern":"instagram.com/reels","enabled":true},{"pattern":"instagram.com/reel","enabled":true},)"
              R"({"pattern":"facebook.com/reel","enabled":true},{"pattern":"fb.watch","enabled":true},)"
              R"({"pattern":"mojapp.in","enabled":true}],"active_window_title":"","active_process_name":"",)"
              R"("cooldown_duration_minutes":60,"pause_duration_minutes":10,"autostart_enabled":true,)"
              R"("extension_active":false,"last_extension_ping":0,"weekly_history":[0,0,0,0,0,0,0]})");
}

TEST(StateToJson, EscapesOnlyWhatJsonRequires) {
    // Only bytes below 0x20, quotes and backslashes are escaped; '/', 0x7f and UTF-8 bytes pass
    // through unchanged. The explicit lengths keep the embedded NUL in the string.
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"a\tb", R"("a\tb")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a/b \\ c", R"("a/b \\ c")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f)" "\x7f\""},
        {std::string("\b\f\n\r\0", 5), R"("\b\f\n\r\u0000")"},
    };
    for (const Case& c : cases) {
        AppState state = default_state();
        state.active_window_title = c.text;
        const std::string json = state_to_json(state);
        // The trailing comma proves the escaped string ends exactly there, before
        // active_process_name.
        EXPECT_NE(json.find("\"active_window_title\":" + c.written + ","), std::string::npos) << json;
    }
}

TEST(StateToJson, WritesListsOfAnyLengthAndAnyModeText) {
    AppState state = default_state();
    state.rules.clear();
    // Nine entries where the default has seven: the writer neither pads nor trims the list. The
    // last value is the largest uint32.
    state.weekly_history = {1, 2, 3, 4, 5, 6, 7, 8, 4294967295u};
    state.mode = "Focus_Shield?";
    state.block_count = 4294967295u;
    // The largest uint64 must come out as its full decimal value.
    state.break_until = 18446744073709551615ull;
    const std::string json = state_to_json(state);
    EXPECT_NE(json.find(R"("rules":[],)"), std::string::npos);
    // weekly_history is the last field, so the closing brace follows it.
    EXPECT_NE(json.find(R"("weekly_history":[1,2,3,4,5,6,7,8,4294967295]})"), std::string::npos);
    EXPECT_NE(json.find(R"("mode":"Focus_Shield?")"), std::string::npos);
    EXPECT_NE(json.find(R"("block_count":4294967295,)"), std::string::npos);
    EXPECT_NE(json.find(R"("break_until":18446744073709551615,)"), std::string::npos);
    EXPECT_EQ(json.back(), '}');
}

} // namespace
} // namespace kalvo
