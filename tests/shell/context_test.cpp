// The packaged context, the capability's checks, and the bridge's page-side texts.

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/packaged_context.hpp"
#include "core/fatal.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"

namespace {

using namespace kalvo;

TEST(PackagedContext, HoldsTheProgramsFixedValues) {
    // The entry's stream is empty; this test never looks it up, it only checks that the table is
    // held.
    const EmbeddedAsset entry{"/index.html", {}};
    const PackagedContext context = build_context(EmbeddedAssets{std::span(&entry, 1)});
    EXPECT_EQ(context.config.product_name, "Kalvo PC");
    EXPECT_EQ(context.config.version, "0.1.0");
    EXPECT_EQ(context.config.identifier, "com.tavrine.kalvo");
    ASSERT_EQ(context.config.windows.size(), 1u);
    const WindowConfig& main = context.config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "Kalvo PC");
    EXPECT_EQ(main.width, 960.0);
    EXPECT_EQ(main.height, 680.0);
    EXPECT_TRUE(main.transparent);
    EXPECT_FALSE(context.config.security.content_security_policy);
    EXPECT_EQ(context.config.bundle.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(context.package_info.name, "Kalvo PC");
    EXPECT_EQ(context.package_info.version, (SemanticVersion{0, 1, 0}));
    // 32×32 pixels × 4 RGBA bytes = 4096.
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
    EXPECT_EQ(context.assets.entries.data(), &entry);  // handed over, not copied

    // The icon is drawn, not blank: transparent corners, an opaque middle.
    EXPECT_EQ(context.default_window_icon.rgba[3], 0);
    // (16·32 + 16)·4 + 3 = 2115, the alpha of the pixel at row 16, column 16.
    EXPECT_EQ(context.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(PackagedContext, OnlyOurOwnPagesInWindowMainGetTheBridges) {
    // An empty asset table is enough here because the permissions tested do not depend on the
    // assets.
    const ResolvedPermissions& permissions = build_context({}).permissions;
    struct Case {
        const char* label;
        const char* url;
        bool allowed;
    };
    // The label must equal "main" exactly. The URL must have the lowercase scheme and the exact
    // host localhost, with no port or user part; the path, query and fragment are free.
    const Case cases[] = {
        {"main", "kalvo://localhost/index.html", true},
        {"main", "kalvo://localhost/", true},
        {"main", "kalvo://localhost", true},
        {"main", "kalvo://localhost/assets/x.png?y#z", true},
        {"other", "kalvo://localhost/index.html", false},
        {"mainx", "kalvo://localhost/index.html", false},
        {"", "kalvo://localhost/index.html", false},
        {"main", "http://127.0.0.1:3003/", false},
        {"main", "https://example.com/", false},
        {"main", "kalvo://localhost.evil/index.html", false},
        {"main", "kalvo://localhost:1234/index.html", false},
        {"main", "kalvo://localhost@evil/index.html", false},
        {"main", "kalvo://other/index.html", false},
        {"main", "KALVO://localhost/index.html", false},
        {"main", "about:blank", false},
        {"main", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(permissions.allows_commands(c.label, c.url), c.allowed) << c.label << " " << c.url;
        // Commands and event listening follow the same rule in every case.
        EXPECT_EQ(permissions.allows(OP_EVENT_LISTEN, c.label, c.url), c.allowed) << c.label << " " << c.url;
    }
    // Emitting events is refused even for the main page.
    EXPECT_FALSE(permissions.allows("event:emit", "main", "kalvo://localhost/index.html"));
}

TEST(WindowPatterns, MatchLabels) {
    EXPECT_TRUE(WindowPattern::parse("main").matches("main"));
    EXPECT_FALSE(WindowPattern::parse("main").matches("main2"));
    EXPECT_TRUE(WindowPattern::parse("settings-*").matches("settings-"));
    EXPECT_TRUE(WindowPattern::parse("*").matches("anything"));
    // "*" matches any run of characters, even an empty one, so "a*c*" fits "abcabc". "a*c" fails
    // on "abcab" because it must end in "c".
    EXPECT_TRUE(WindowPattern::parse("a*c*").matches("abcabc"));
    EXPECT_FALSE(WindowPattern::parse("a*c").matches("abcab"));
    // Bad patterns are refused at parse time with FatalError, not when matching.
    EXPECT_THROW(WindowPattern::parse(""), FatalError);
    EXPECT_THROW(WindowPattern::parse("ma in"), FatalError);
    EXPECT_THROW(WindowPattern::parse("[main]"), FatalError);
}

TEST(SemanticVersions, ParseStrictly) {
    EXPECT_EQ(parse_semantic_version("0.1.0"), (SemanticVersion{0, 1, 0}));
    EXPECT_EQ(parse_semantic_version("10.20.30"), (SemanticVersion{10, 20, 30}));
    // Only three dot-separated decimal numbers without leading zeros, prefixes or suffixes are
    // accepted. A number too large to hold throws instead of wrapping.
    for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.0-beta", "0.1.0+b", "v0.1.0", "0..1", "-0.1.0",
                            "0.1.x", "99999999999999999999.0.0"})
        EXPECT_THROW(parse_semantic_version(bad), FatalError) << bad;
}

TEST(PageBridge, MessagesThePageMayPost) {
    const auto invoke = parse_page_message(R"({"id":4,"kind":"invoke","name":"add_rule","args":{"pattern":"x"}})");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->kind, PageMessage::Kind::invoke);
    EXPECT_EQ(invoke->id, 4);
    EXPECT_EQ(invoke->name, "add_rule");
    EXPECT_EQ(invoke->args, nlohmann::json({{"pattern", "x"}}));

    // args may be left out and then reads as an empty object.
    const auto no_args = parse_page_message(R"({"id":5,"kind":"invoke","name":"get_state"})");
    ASSERT_TRUE(no_args);
    EXPECT_EQ(no_args->args, nlohmann::json::object());

    const auto listen = parse_page_message(R"({"id":6,"document":"3f-a1","kind":"listen","name":"state-updated"})");
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->kind, PageMessage::Kind::listen);
    EXPECT_EQ(listen->document, "3f-a1");
    // document may be left out and then reads as "".
    EXPECT_EQ(invoke->document, "");

    const auto keys = parse_page_message(R"({"id":7,"kind":"keys","name":"keys"})");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->kind, PageMessage::Kind::keys);

    // Each of these gives an empty optional rather than throwing: non-JSON or non-object text, a
    // missing, string or fractional id, the unknown kind "emit", or a non-string name or document.
    for (const char* bad : {"", "null", "[]", "{", R"({"kind":"invoke","name":"x"})", R"({"id":"1","kind":"invoke","name":"x"})",
                            R"({"id":1.5,"kind":"invoke","name":"x"})", R"({"id":1,"kind":"emit","name":"x"})",
                            R"({"id":1,"kind":"invoke","name":7})", R"({"id":1,"document":2,"kind":"invoke","name":"x"})"})
        EXPECT_FALSE(parse_page_message(bad)) << bad;
}

// The texts travel as JSON string literals: nothing in them is evaluated as script.
std::string literal_argument(const std::string& script, std::size_t index) {
    // Skips the earlier string literals, stepping two characters over each backslash so that an
    // escaped quote does not end a literal. For `f(1, "a\"b", "c")`, index 1 gives "c".
    std::size_t at = script.find('"');
    for (std::size_t i = 0; i < index; ++i) {
        const auto parsed_end = [&] {
            std::size_t end = at + 1;
            while (script[end] != '"') end += script[end] == '\\' ? 2 : 1;
            return end;
        }();
        // The next literal starts at the first quote after the closing one.
        at = script.find('"', parsed_end + 1);
    }
    std::size_t end = at + 1;
    while (script[end] != '"') end += script[end] == '\\' ? 2 : 1;
    // Parsing the literal as a JSON string gives back the text the page would see.
    return nlohmann::json::parse(script.substr(at, end - at + 1)).get<std::string>();
}

TEST(PageBridge, RepliesAndEventsCarryTextsIntact) {
    // Holds a closing script tag, an escaped line separator, both kinds of quotes, a backtick, a
    // template placeholder, a backslash and a non-ASCII letter, each of which could end or change
    // a script if passed through raw.
    const std::string tricky = "{\"t\":\"</script>\\u2028 \\\" ' ` ${x} \\\\ é\"}";
    const std::string resolve = resolve_script(12, tricky);
    EXPECT_TRUE(resolve.starts_with("window.__kalvoShellReceive.settle(12, true, \"")) << resolve;
    EXPECT_EQ(literal_argument(resolve, 0), tricky);
    // The script carries no raw line break.
    EXPECT_EQ(resolve.find('\n'), std::string::npos);
    // An empty result is delivered as the text "null".
    EXPECT_EQ(literal_argument(resolve_script(1, ""), 0), "null");

    const std::string reject = reject_script(3, "missing \"pattern\"\n");
    EXPECT_TRUE(reject.starts_with("window.__kalvoShellReceive.settle(3, false, \"")) << reject;
    EXPECT_EQ(literal_argument(reject, 0), "missing \"pattern\"\n");

    const std::string event = event_script("state-updated", tricky);
    EXPECT_EQ(literal_argument(event, 0), "state-updated");
    EXPECT_EQ(literal_argument(event, 1), tricky);
}

TEST(AppDataDir, FollowsTheXdgRules) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/data", "/home/u", "/data/com.tavrine.kalvo"},
        {nullptr, "/home/u", "/home/u/.local/share/com.tavrine.kalvo"},
        {"", "/home/u", "/home/u/.local/share/com.tavrine.kalvo"},
        {"relative/data", "/home/u", "/home/u/.local/share/com.tavrine.kalvo"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
    };
    // nullptr means that the variable is unset, not set to empty.
    const auto set = [](const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    };
    // HOME is restored afterwards; if it was unset before, it comes back as an empty string.
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const Case& c : cases) {
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        // An absolute XDG_DATA_HOME is used directly. An unset, empty or relative one falls back
        // to HOME/.local/share, and without a usable HOME there is no folder.
        const auto dir = app_data_dir_for("com.tavrine.kalvo");
        if (c.expected) {
            ASSERT_TRUE(dir);
            EXPECT_EQ(dir->string(), *c.expected);
        } else {
            EXPECT_FALSE(dir);
        }
    }
    set("HOME", saved_home.c_str());
    // Left unset after the test, whatever it was before.
    unsetenv("XDG_DATA_HOME");
}

} // namespace
