/*
 * Tests state_from_json, the reader that turns saved state text back into an AppState or a
 * JsonRejection. It accepts an object form, in which ten keys are required and the rest fall back
 * to defaults, and a positional array form of ten or sixteen elements. Unknown keys are skipped
 * however deeply their values nest. It rejects any text outside strict JSON, duplicate keys, wrong
 * types and numbers that don't fit their field. Helpers build a record from the required members
 * and report whether the reader accepted it.
 */
#include <gtest/gtest.h>

#include <variant>

#include "core/json.hpp"

namespace kalvo {
namespace {

// The ten required keys; tests add or replace members around them.
constexpr const char* REQUIRED =
    R"("mode":"curious","previous_mode":"one_reel","break_until":1,"cooldown_until":2,)"
    R"("session_started_at":3,"block_count":4,"time_saved_minutes":20,)"
    R"("rules":[{"pattern":"a.com","enabled":false}],"active_window_title":"T","active_process_name":"p.exe")";

// Extra members are appended after the required ones, so extra must start with a comma;
// object(",") gives a trailing comma.
std::string object(const std::string& extra = "") { return std::string("{") + REQUIRED + extra + "}"; }

// True when the variant holds an AppState rather than a JsonRejection.
bool accepted(std::string_view text) { return std::holds_alternative<AppState>(state_from_json(text)); }

// On rejection this records a failure with the reader's message and returns a default-built state,
// so the test goes on to its other checks.
AppState read(std::string_view text) {
    auto result = state_from_json(text);
    if (auto* rejection = std::get_if<JsonRejection>(&result)) {
        ADD_FAILURE() << "rejected: " << rejection->message << "\n" << text;
        return {};
    }
    return std::get<AppState>(result);
}

// The title mixes escapes, a control byte and multi-byte UTF-8, and an empty pattern is appended,
// so the written form must read back equal in every field.
TEST(StateFromJson, RoundTripsTheWrittenForm) {
    AppState state = default_state();
    state.active_window_title = "tab\t\"quote\" \\ caf\xC3\xA9 \x01 \xF0\x9F\x98\x80";
    state.weekly_history = {1, 2, 3};
    state.rules.push_back({"", false});
    EXPECT_EQ(read(state_to_json(state)), state);
}

// Only the ten required keys are present; the other fields must take the values checked below,
// with a seven-slot zeroed history.
TEST(StateFromJson, MissingOptionalKeysTakeTheirDefaults) {
    const AppState state = read(object());
    EXPECT_EQ(state.mode, "curious");
    EXPECT_EQ(state.rules, (std::vector<Rule>{{"a.com", false}}));
    EXPECT_EQ(state.cooldown_duration_minutes, 60u);
    EXPECT_EQ(state.pause_duration_minutes, 10u);
    EXPECT_TRUE(state.autostart_enabled);
    EXPECT_FALSE(state.extension_active);
    EXPECT_EQ(state.last_extension_ping, 0u);
    EXPECT_EQ(state.weekly_history, std::vector<std::uint32_t>(7, 0));
}

TEST(StateFromJson, AcceptsAnyOrderWhiteSpaceAndUnknownKeys) {
    const std::string reversed =
        "\r\n{\t\"weekly_history\" : [ 1 , 2 ] ,\n \"last_extension_ping\":9,\"extension_active\":true,"
        "\"autostart_enabled\":false,\"pause_duration_minutes\":5,\"cooldown_duration_minutes\":0,"
        "\"active_process_name\":\"p\",\"active_window_title\":\"t\",\"rules\":[[\"x\",true]],"
        "\"time_saved_minutes\":0,\"block_count\":0,\"session_started_at\":0,\"cooldown_until\":0,"
        "\"break_until\":0,\"previous_mode\":\"pause\",\"m\\u006fde\":\"pause\"}\n";
    const AppState state = read(reversed);
    EXPECT_EQ(state.mode, "pause");
    EXPECT_EQ(state.weekly_history, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(state.rules, (std::vector<Rule>{{"x", true}}));
    EXPECT_EQ(state.cooldown_duration_minutes, 0u);
    EXPECT_TRUE(state.extension_active);

    // An unknown key may repeat and hold any JSON value, yet the rejections below show that its
    // contents must still be valid JSON.
    EXPECT_TRUE(accepted(object(R"(,"extra":{"deep":[1,-2.5e+3,{"a":[null,true,"\u00e9"]},[]],"x":{}},"extra":0)")));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // 100000 nested arrays inside a skipped value must still be accepted.
    EXPECT_TRUE(accepted(object(",\"deep\":" + deep)));
}

TEST(StateFromJson, AcceptsLimitsAndLengths) {
    // The history takes whatever length the text gives, from none to nine, with each element up to
    // 2^32 − 1.
    EXPECT_EQ(read(object(R"(,"weekly_history":[])")).weekly_history.size(), 0u);
    EXPECT_EQ(read(object(R"(,"weekly_history":[0,0,0,0,0,0,0,0,4294967295])")).weekly_history.size(), 9u);
    // break_until takes the full 64-bit range and block_count the full 32-bit range; the rules
    // array may be empty.
    const std::string max = R"({"mode":"m","previous_mode":"m","break_until":18446744073709551615,"cooldown_until":0,)"
                            R"("session_started_at":0,"block_count":4294967295,"time_saved_minutes":0,"rules":[],)"
                            R"("active_window_title":"","active_process_name":""})";
    const AppState state = read(max);
    EXPECT_EQ(state.break_until, 18446744073709551615ull);
    EXPECT_EQ(state.block_count, 4294967295u);
}

// The array form lists the ten required fields in order, optionally followed by the six others.
// Nine or seventeen elements, an empty array and a trailing comma are rejected. With ten elements
// the other fields take their defaults, such as 60 minutes and a seven-slot history.
TEST(StateFromJson, ArrayForm) {
    const std::string ten = R"(["focus_shield","pause",0,0,0,1,5,[],"t","p"])";
    const AppState state = read(ten);
    EXPECT_EQ(state.previous_mode, "pause");
    EXPECT_EQ(state.block_count, 1u);
    EXPECT_EQ(state.cooldown_duration_minutes, 60u);
    EXPECT_EQ(state.weekly_history.size(), 7u);
    const std::string sixteen = R"(["a","b",0,0,0,0,0,[{"pattern":"x","enabled":true}],"t","p",1,2,false,true,3,[4]])";
    EXPECT_EQ(read(sixteen).weekly_history, std::vector<std::uint32_t>{4});
    EXPECT_FALSE(accepted(R"(["focus_shield","pause",0,0,0,1,5,[],"t"])"));
    EXPECT_FALSE(accepted(R"(["a","b",0,0,0,0,0,[],"t","p",1,2,false,true,3,[4],0])"));
    EXPECT_FALSE(accepted("[]"));
    EXPECT_FALSE(accepted(R"(["focus_shield","pause",0,0,0,1,5,[],"t","p",])"));
}

TEST(StateFromJson, RejectsEverythingElse) {
    // with adds one member to the valid record and replace swaps one piece of it, so each case
    // differs from an accepted text by a single change.
    const auto with = [](const std::string& member) { return object("," + member); };
    const auto replace = [](std::string from, std::string to) {
        std::string text = object();
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Among the rejections: a byte order mark and a form feed are not JSON white space, and a key
    // may not repeat even with the same value or differ only in case. Numbers that are negative,
    // −0, fractional, exponential, zero-led or quoted are refused, as are 4294967296 for a 32-bit
    // field and 2^64 for break_until. Escapes that leave a surrogate unpaired are refused too.
    struct Case {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"white space only", " \t\r\n"},
        {"empty object", "{}"},
        {"a scalar", "42"},
        {"byte order mark", "\xEF\xBB\xBF" + object()},
        {"form feed is no white space", "\f" + object()},
        {"trailing text", object() + "x"},
        {"second record", object() + object()},
        {"trailing comma after record", object() + ","},
        {"not UTF-8", replace("\"T\"", "\"\xC3\x28\"")},
        {"duplicate key, same value", with(R"("mode":"curious")")},
        {"key in other case only", replace("\"mode\"", "\"Mode\"")},
        {"block_count too large", replace("\"block_count\":4", "\"block_count\":4294967296")},
        {"u64 too large", replace("\"break_until\":1", "\"break_until\":18446744073709551616")},
        {"negative", replace("\"break_until\":1", "\"break_until\":-1")},
        {"negative zero", replace("\"break_until\":1", "\"break_until\":-0")},
        {"fraction", replace("\"break_until\":1", "\"break_until\":1.0")},
        {"exponent", replace("\"break_until\":1", "\"break_until\":1e3")},
        {"leading zero", replace("\"break_until\":1", "\"break_until\":01")},
        {"digits in a string", replace("\"break_until\":1", "\"break_until\":\"1\"")},
        {"null for a key that has a default", with(R"("cooldown_duration_minutes":null)")},
        {"null text", replace("\"T\"", "null")},
        {"boolean as number", with(R"("autostart_enabled":1)")},
        {"rule without enabled", replace(R"("enabled":false)", R"("x":1)")},
        {"rule with enabled twice", replace(R"("enabled":false)", R"("enabled":false,"enabled":false)")},
        {"rule array of one", replace(R"({"pattern":"a.com","enabled":false})", R"(["a.com"])")},
        {"rule array of three", replace(R"({"pattern":"a.com","enabled":false})", R"(["a.com",true,1])")},
        {"history element too large", with(R"("weekly_history":[4294967296])")},
        {"trailing comma in object", object(",")},
        {"trailing comma in skipped value", with(R"("x":[1,])")},
        {"comment", "/* c */" + object()},
        {"single quotes", with(R"('x':1)")},
        {"raw control character", replace("\"T\"", "\"a\tb\"")},
        {"unknown escape", replace("\"T\"", R"("\x41")")},
        {"lone high surrogate", replace("\"T\"", R"("\ud83d")")},
        {"lone low surrogate", replace("\"T\"", R"("\ude00")")},
        {"reversed surrogate pair", replace("\"T\"", R"("\ude00\ud83d")")},
        {"bad number in skipped value", with(R"("x":+1)")},
        {"unclosed", object().substr(0, object().size() - 1)},
    };
    // Each case's reason is printed beside its text when it is wrongly accepted.
    for (const Case& c : cases) EXPECT_FALSE(accepted(c.text)) << c.why << ": " << c.text;
}

// Every JSON escape decodes to its character, including \/ to a slash and a surrogate pair to one
// four-byte UTF-8 character.
TEST(StateFromJson, DecodesEscapes) {
    std::string text = object();
    text.replace(text.find("\"T\""), 3, R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    EXPECT_EQ(read(text).active_window_title, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

} // namespace
} // namespace kalvo
