/*
 * Unit tests for the blocking engine, driven through a FakeApp whose clock the tests set and a
 * fake desktop whose foreground window the tests choose. decide_block, rules_match,
 * end_pause_if_due and check_extension_timeout are each checked against tables of cases.
 * check_and_enforce is then run as whole ticks: each tick reads the foreground window, stores its
 * title and process name, ends a due pause, matches the rules, decides by mode, and on a block
 * closes the tab, counts, saves, announces and raises the main window. The state lives behind a
 * lock in the app's blocker state, and snapshot copies it out for comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/engine.hpp"
#include "support/fake_app.hpp"
#include "support/time_zone.hpp"

namespace kalvo {
namespace {

namespace fs = std::filesystem;
using platform::ForegroundWindow;
using testing::FakeApp;

// A fixed base time in seconds; the cases offset from it so that "T0 + 300" reads as 300 seconds
// later.
constexpr std::uint64_t T0 = 1'700'000'000;
// A ping time of zero is read as "never pinged", and the extension timeout leaves such a state
// alone.
constexpr std::uint64_t NEVER = 0;

// Reads the whole file as bytes; saved_count relies on an unsaved state file yielding text without
// a block_count key.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A desktop whose foreground window the test sets; counts the close-tab actions.
class FakeDesktop : public platform::Desktop {
public:
    // Left empty, the tick sees no foreground window and stops before changing anything.
    std::optional<ForegroundWindow> window;
    // The window ids passed to close_tab, in call order; closing does not clear window, so the
    // same match stays in front on later ticks.
    std::vector<std::uint64_t> closed;

    std::optional<ForegroundWindow> foreground_window() override { return window; }
    void close_tab(const ForegroundWindow& target) override { closed.push_back(target.id); }
};

// Every browser window has id 42, which is the id the block tests expect to find in closed.
ForegroundWindow browser(std::string title, std::string process = "firefox-esr") {
    return ForegroundWindow{.id = 42, .title = std::move(title), .process_name = std::move(process)};
}

AppState with_mode(std::string_view mode) {
    AppState state = default_state();
    state.mode = mode;
    return state;
}

// Copies the state under its lock so that assertions read a stable value and not the live, shared
// one.
AppState snapshot(FakeApp& app) { return copy_state(*app.blocker_state().app_state.lock()); }

// ---- The decision on a match, by mode -------------------------------------------------

struct DecisionCase {
    const char* name;
    std::string_view mode;
    std::uint64_t now;
    // Zero means no allowance is open; the first match in an allowance mode sets it to now.
    std::uint64_t session_started_at = 0;
    // Zero means no cooldown; a match blocks while now is below this value.
    std::uint64_t cooldown_until = 0;
    // Multiplied by 60 to get the cooldown length in seconds.
    std::uint64_t cooldown_minutes = 60;
    bool blocked;
    // Expected values after the call, which show which fields decide_block rewrites.
    std::uint64_t session_after;
    std::uint64_t cooldown_after;
};

// A curious allowance lasts 300 s and a one_reel allowance 60 s; once it is used up the session
// clears to 0 and the cooldown ends at now plus minutes times 60. For example, one_reel at T0 + 60
// with 10 minutes gives T0 + 60 + 600. With UINT64_MAX minutes, the product wraps to 2^64 − 60, so
// the end is T0 + 300 − 60. A now earlier than the session start counts as used up, and a cooldown
// ending at exactly now opens a new allowance.
TEST(DecideBlock, FollowsModeAllowanceAndCooldown) {
    const DecisionCase cases[] = {
        {"focus_shield blocks, leaves the allowance alone", mode::focus_shield, T0, 5, 7, 60, true, 5, 7},
        {"curious: first match opens the allowance", mode::curious, T0, 0, 0, 60, false, T0, 0},
        {"curious: 299 s in", mode::curious, T0 + 299, T0, 0, 60, false, T0, 0},
        {"curious: 300 s in starts the cooldown", mode::curious, T0 + 300, T0, 0, 60, true, 0, T0 + 300 + 3600},
        {"one_reel: 59 s in", mode::one_reel, T0 + 59, T0, 0, 60, false, T0, 0},
        {"one_reel: 60 s in starts the cooldown", mode::one_reel, T0 + 60, T0, 0, 10, true, 0, T0 + 60 + 600},
        {"allowance used up long after", mode::one_reel, T0 + 86400, T0, 0, 60, true, 0, T0 + 86400 + 3600},
        {"cooldown in force", mode::curious, T0, 0, T0 + 1, 60, true, 0, T0 + 1},
        {"cooldown in force keeps a session", mode::one_reel, T0, T0 - 5, T0 + 1, 60, true, T0 - 5, T0 + 1},
        {"cooldown over: a new allowance", mode::curious, T0, 0, T0, 60, false, T0, T0},
        {"cooldown of 0 minutes", mode::curious, T0 + 300, T0, 0, 0, true, 0, T0 + 300},
        {"clock set back before the session", mode::curious, T0 - 1, T0, 0, 60, true, 0, T0 - 1 + 3600},
        {"clock set back before a cooldown", mode::one_reel, T0, 0, T0 + 100000, 60, true, 0, T0 + 100000},
        {"cooldown end wraps at 64 bits", mode::curious, T0 + 300, T0, 0, UINT64_MAX, true, 0, T0 + 300 - 60},
        {"pause never blocks", mode::pause, T0, T0 - 1000, T0 + 1, 60, false, T0 - 1000, T0 + 1},
        {"modes compare with case", "Focus_Shield", T0, 0, 0, 60, false, 0, 0},
        {"unknown mode", "turbo", T0, 0, 0, 60, false, 0, 0},
        {"empty mode", "", T0, T0 - 1000, 0, 60, false, T0 - 1000, 0},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the default state, so fields the table leaves out keep their
        // defaults.
        AppState state = with_mode(c.mode);
        state.session_started_at = c.session_started_at;
        state.cooldown_until = c.cooldown_until;
        state.cooldown_duration_minutes = c.cooldown_minutes;
        EXPECT_EQ(decide_block(state, c.now), c.blocked);
        EXPECT_EQ(state.session_started_at, c.session_after);
        EXPECT_EQ(state.cooldown_until, c.cooldown_after);
        // No case changes the mode, so decide_block itself never ends a pause or alters an unknown
        // mode.
        EXPECT_EQ(state.mode, c.mode);
    }
}

// ---- Matching ------------------------------------------------------------------------

struct MatchCase {
    const char* name;
    std::vector<Rule> rules;
    std::string_view title;
    std::string_view process;
    bool matches;
};

// A rule matches when it is enabled and its pattern is found in either the title or the process
// name, with both sides lower-cased by the full Unicode mapping. So Σ at a word's end becomes ς
// and fails to match σ, and İ becomes i plus a combining dot, which plain "istanbul" does not
// contain. An enabled empty pattern matches any texts, even empty ones.
TEST(RulesMatch, IgnoresCaseOnBothSidesWithTheFullMapping) {
    const MatchCase cases[] = {
        {"capital pattern, small title", {{"YOUTUBE.COM/SHORTS", true}}, "youtube.com/shorts/x - Firefox", "", true},
        {"small pattern, capital title", {{"youtube.com/shorts", true}}, "YOUTUBE.COM/SHORTS", "", true},
        {"process name alone", {{"chrome.exe", true}}, "", "Chrome.EXE", true},
        {"neither text", {{"fb.watch", true}}, "News", "firefox", false},
        {"disabled rule", {{"news", false}}, "News", "firefox", false},
        {"later enabled rule", {{"news", false}, {"fire", true}}, "News", "firefox", true},
        {"empty pattern, empty texts", {{"", true}}, "", "", true},
        {"disabled empty pattern", {{"", false}}, "anything", "", false},
        {"no rules", {}, "youtube.com/shorts", "", false},
        {"final sigma in the title", {{"οδος", true}}, "ΟΔΟΣ ΚΑΙ ΣΟΦΙΑ", "", true},
        {"medial sigma is not final", {{"οδοσ", true}}, "ΟΔΟΣ", "", false},
        {"capital sigma in the pattern", {{"ΣΟΦ", true}}, "σοφια", "", true},
        {"dotted capital I expands", {{"i\u0307stanbul", true}}, "\u0130STANBUL", "", true},
        {"expansion is not folded away", {{"istanbul", true}}, "\u0130STANBUL", "", false},
        {"sharp s", {{"stra\u00dfe", true}}, "STRA\u1e9eE", "", true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a true or false is checked; which rule matched is not observable here.
        EXPECT_EQ(rules_match(c.rules, c.title, c.process), c.matches);
    }
}

// ---- Pause end -----------------------------------------------------------------------

TEST(EndPauseIfDue, RestoresThePreviousModeAtOrAfterTheEnd) {
    // Every case runs at T0 with previous_mode set to curious.
    struct Case {
        std::string_view mode;
        std::uint64_t break_until;
        std::string_view mode_after;
        std::uint64_t break_after;
    };
    // The pause ends once break_until is at or below now, and break_until is then cleared. The
    // check is case-sensitive, so "Pause" is never ended. Other modes keep a break_until that has
    // already passed.
    const Case cases[] = {
        {mode::pause, 0, mode::curious, 0},
        {mode::pause, T0 - 1, mode::curious, 0},
        {mode::pause, T0, mode::curious, 0},
        {mode::pause, T0 + 1, mode::pause, T0 + 1},
        {"Pause", 0, "Pause", 0},
        {mode::focus_shield, T0 - 1, mode::focus_shield, T0 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " until " + std::to_string(c.break_until));
        AppState state = with_mode(c.mode);
        state.previous_mode = mode::curious;
        state.break_until = c.break_until;
        end_pause_if_due(state, T0);
        EXPECT_EQ(state.mode, c.mode_after);
        EXPECT_EQ(state.break_until, c.break_after);
        // Ending a pause copies previous_mode back into mode but leaves previous_mode as it was.
        EXPECT_EQ(state.previous_mode, mode::curious);
    }
}

// ---- Extension timeout ---------------------------------------------------------------

TEST(ExtensionTimeout, ClearsAfterMoreThanEightSilentSeconds) {
    // The extension counts as gone when its last ping is more than 8 seconds before now, and also
    // when the ping lies in the future after the clock was set back.
    struct Case {
        const char* name;
        std::uint64_t ping;
        bool active;
        bool cleared;
    };
    const Case cases[] = {
        {"never pinged", NEVER, true, false},
        {"8 s old", T0 - 8, true, false},
        {"9 s old", T0 - 9, true, true},
        {"9 s old, already inactive", T0 - 9, false, false},
        {"ping from the future (clock set back)", T0 + 5, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state = default_state();
        state.last_extension_ping = c.ping;
        state.extension_active = c.active;
        FakeApp app(state);
        app.set_now(T0);
        // When it clears the flag, the check publishes one state-updated event carrying the full
        // state.
        check_extension_timeout(app, app.blocker_state());

        const AppState after = snapshot(app);
        // A state that is already inactive stays inactive and produces no event.
        EXPECT_EQ(after.extension_active, c.active && !c.cleared);
        const auto emissions = app.emissions();
        if (c.cleared) {
            ASSERT_EQ(emissions.size(), 1u);
            EXPECT_EQ(emissions[0].event, EVENT_STATE_UPDATED);
            EXPECT_EQ(emissions[0].payload, state_to_json(after));
        } else {
            EXPECT_TRUE(emissions.empty());
        }
        // Clearing the flag is reported to the interface but never written to disk.
        EXPECT_FALSE(fs::exists(app.state_file()));  // never saved
    }
}

// ---- Whole ticks ---------------------------------------------------------------------

TEST(CheckAndEnforce, NoForegroundWindowChangesNothing) {
    // break_until keeps its default, so the pause would be due if the tick went that far.
    AppState state = with_mode(mode::pause);
    state.previous_mode = mode::focus_shield;
    state.active_window_title = "earlier";
    FakeApp app(state);
    FakeDesktop desktop;
    // With no window, the tick returns before ending the pause, storing texts or reporting.
    check_and_enforce(app, app.blocker_state(), desktop);
    EXPECT_EQ(snapshot(app), state);  // the pause that ended long ago stays
    EXPECT_TRUE(app.emissions().empty());
    EXPECT_TRUE(desktop.closed.empty());
}

// Every tick with a window reports the state, even when the texts are empty or unchanged; nothing
// is saved without a block.
TEST(CheckAndEnforce, StoresTheTextsAndReportsEveryTick) {
    AppState state = default_state();
    state.active_window_title = "earlier";
    state.active_process_name = "earlier";
    FakeApp app(state);
    FakeDesktop desktop;
    desktop.window = browser("", "");
    check_and_enforce(app, app.blocker_state(), desktop);
    desktop.window = browser("Kalvo", "kalvo");
    check_and_enforce(app, app.blocker_state(), desktop);

    const AppState after = snapshot(app);
    EXPECT_EQ(after.active_window_title, "Kalvo");
    EXPECT_EQ(after.active_process_name, "kalvo");
    const auto emissions = app.emissions();
    ASSERT_EQ(emissions.size(), 2u);
    // The first event carries the texts of its own tick, so storing happens before reporting.
    EXPECT_NE(emissions[0].payload.find(R"("active_window_title":"","active_process_name":"")"), std::string::npos);
    EXPECT_EQ(emissions[1].event, EVENT_STATE_UPDATED);
    EXPECT_EQ(emissions[1].payload, state_to_json(after));
    EXPECT_TRUE(desktop.closed.empty());
    EXPECT_FALSE(fs::exists(app.state_file()));
}

// The window's own_process flag takes precedence over every rule and over a cooldown, so the texts
// are recorded but nothing is closed, focused or saved.
TEST(CheckAndEnforce, NeverBlocksTheProgramsOwnWindow) {
    // Rules that match the program's own window ("Kalvo PC", process "kalvo-pc"), in every
    // mode that blocks: its texts are stored and reported, nothing else happens.
    for (const std::string_view mode : {mode::focus_shield, mode::curious, mode::one_reel}) {
        SCOPED_TRACE(mode);
        AppState state = with_mode(mode);
        // The empty pattern alone would match any window.
        state.rules = {Rule{"o", true}, Rule{"kalvo", true}, Rule{"", true}};
        state.cooldown_until = T0 + 60;  // a cooldown in force blocks every match
        FakeApp app(state);
        app.set_now(T0);
        FakeDesktop desktop;
        desktop.window = ForegroundWindow{.id = 7, .title = "Kalvo PC", .process_name = "kalvo-pc", .own_process = true};
        // Three ticks give three state-updated events and nothing else.
        for (int tick = 0; tick < 3; ++tick) check_and_enforce(app, app.blocker_state(), desktop);

        AppState expected = state;
        expected.active_window_title = "Kalvo PC";
        expected.active_process_name = "kalvo-pc";
        EXPECT_EQ(snapshot(app), expected);
        EXPECT_TRUE(desktop.closed.empty());
        EXPECT_TRUE(app.focused().empty());
        const auto emissions = app.emissions();
        ASSERT_EQ(emissions.size(), 3u);
        for (const auto& emission : emissions) EXPECT_EQ(emission.event, EVENT_STATE_UPDATED);
        EXPECT_FALSE(fs::exists(app.state_file()));

        // The same texts in another process's window are blocked.
        desktop.window->own_process = false;
        check_and_enforce(app, app.blocker_state(), desktop);
        EXPECT_EQ(desktop.closed, std::vector<std::uint64_t>{7});
        EXPECT_EQ(snapshot(app).block_count, 1u);
    }
}

// The steps of a block must come in order: close the tab, count, save, announce, raise,
// and report the new record. Each step is logged with what the state file held then.
class OrderedApp : public FakeApp {
public:
    using FakeApp::FakeApp;
    std::vector<std::string> log;

    // Reads block_count from the state file as it is at this moment: 14 is the length of the
    // quoted key with its colon, and the value runs up to the next comma. "none" means nothing has
    // been saved yet.
    std::string saved_count() {
        const std::string text = read_file(state_file());
        const auto at = text.find("\"block_count\":");
        return at == std::string::npos ? "none" : text.substr(at + 14, text.find(',', at) - at - 14);
    }
    // Records how many blocks the file held when each event went out, which shows the save comes
    // before block-triggered.
    bool emit(std::string_view event, std::string payload) override {
        log.push_back(std::string(event) + " saved=" + saved_count());
        return FakeApp::emit(event, std::move(payload));
    }
    void focus_window(std::string_view label) override {
        log.push_back("focus " + std::string(label));
        FakeApp::focus_window(label);
    }
};

class LoggingDesktop : public FakeDesktop {
public:
    explicit LoggingDesktop(OrderedApp& app) : app_(app) {}
    // A close_tab logged as saved=none proves the tab is closed before the count is saved.
    void close_tab(const ForegroundWindow& target) override {
        app_.log.push_back("close_tab saved=" + app_.saved_count());
        FakeDesktop::close_tab(target);
    }

private:
    OrderedApp& app_;
};

TEST(CheckAndEnforce, BlockRunsItsStepsInOrderAndSavesTheRecord) {
    const testing::ScopedTimeZone zone("UTC");
    // Day 4 after the Unix epoch is a Monday, and adding whole weeks keeps the weekday; in UTC, an
    // hour in still falls on that Monday.
    constexpr std::uint64_t monday = 4 * 86400 + 20 * 86400 * 7;  // weekday slot 0
    OrderedApp app(default_state());
    app.set_now(monday + 3600);
    LoggingDesktop desktop(app);
    desktop.window = browser("YouTube Shorts - youtube.com/shorts/abc");
    check_and_enforce(app, app.blocker_state(), desktop);

    // The expected order is closing the tab, saving, then block-triggered, focusing "main", and
    // finally state-updated.
    EXPECT_EQ(app.log, (std::vector<std::string>{"close_tab saved=none", "block-triggered saved=1", "focus main",
                                                 "state-updated saved=1"}));
    EXPECT_EQ(desktop.closed, std::vector<std::uint64_t>{42});
    const AppState after = snapshot(app);
    EXPECT_EQ(after.block_count, 1u);
    // One block adds 5 to time_saved_minutes, as this test and the short-history test both show.
    EXPECT_EQ(after.time_saved_minutes, 5u);
    EXPECT_EQ(after.weekly_history, (std::vector<std::uint32_t>{1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(read_file(app.state_file()), state_to_json(after));
    const auto emissions = app.emissions();
    ASSERT_EQ(emissions.size(), 2u);
    // block-triggered carries a JSON null payload rather than the state.
    EXPECT_EQ(emissions[0].payload, "null");
    EXPECT_EQ(emissions[1].payload, state_to_json(after));
}

// The history has 3 slots and Sunday's slot 6 lies beyond them, so the weekly slots are left
// unchanged while the counts and the save still happen.
TEST(CheckAndEnforce, BlockWithAShortHistoryCountsTheTotalsOnly) {
    AppState state = default_state();
    state.weekly_history = {7, 8, 9};
    FakeApp app(state);
    const testing::ScopedTimeZone zone("UTC");
    app.set_now(10 * 86400);  // a Sunday: slot 6
    FakeDesktop desktop;
    desktop.window = browser("", "fb.watch");
    check_and_enforce(app, app.blocker_state(), desktop);
    const AppState after = snapshot(app);
    EXPECT_EQ(after.block_count, 1u);
    EXPECT_EQ(after.time_saved_minutes, 5u);
    EXPECT_EQ(after.weekly_history, (std::vector<std::uint32_t>{7, 8, 9}));
    EXPECT_EQ(read_file(app.state_file()), state_to_json(after));
}

// The default state blocks this title; the fake tab stays in front after closing, so each tick
// closes and counts again.
TEST(CheckAndEnforce, FocusShieldBlocksEveryTickAMatchStaysInFront) {
    FakeApp app;
    FakeDesktop desktop;
    desktop.window = browser("instagram.com/reels");
    for (int tick = 0; tick < 3; ++tick) check_and_enforce(app, app.blocker_state(), desktop);
    EXPECT_EQ(desktop.closed.size(), 3u);
    EXPECT_EQ(snapshot(app).block_count, 3u);
}

// The pause end runs before matching, so the restored focus_shield blocks in the tick that ends
// the pause.
TEST(CheckAndEnforce, ExpiredPauseRestoresTheModeThatBlocksInTheSameTick) {
    AppState state = with_mode(mode::pause);
    state.previous_mode = mode::focus_shield;
    state.break_until = 0;
    FakeApp app(state);
    FakeDesktop desktop;
    desktop.window = browser("mojapp.in");
    check_and_enforce(app, app.blocker_state(), desktop);
    const AppState after = snapshot(app);
    EXPECT_EQ(after.mode, mode::focus_shield);
    EXPECT_EQ(after.previous_mode, mode::focus_shield);
    EXPECT_EQ(after.break_until, 0u);
    EXPECT_EQ(desktop.closed.size(), 1u);
    EXPECT_EQ(after.block_count, 1u);
}

// A pause still in force for 600 s: its single event is the per-tick report, and no block follows.
TEST(CheckAndEnforce, PauseInForceNeverBlocks) {
    AppState state = with_mode(mode::pause);
    state.break_until = T0 + 600;
    FakeApp app(state);
    app.set_now(T0);
    FakeDesktop desktop;
    desktop.window = browser("youtube.com/shorts");
    check_and_enforce(app, app.blocker_state(), desktop);
    EXPECT_EQ(snapshot(app).mode, mode::pause);
    EXPECT_TRUE(desktop.closed.empty());
    EXPECT_EQ(app.emissions().size(), 1u);
}

// The allowance runs on the clock from its first match, whatever is in front between.
TEST(CheckAndEnforce, CuriousWalksThroughAllowanceCooldownAndANewAllowance) {
    struct Step {
        std::uint64_t now;
        const char* title;
        bool blocked;
        std::uint64_t session_after;
        std::uint64_t cooldown_after;
    };
    // This works out to T0 + 600: the cooldown starts at the blocking step T0 + 300 and lasts 5
    // minutes.
    constexpr std::uint64_t cooldown_end = T0 + 300 + 5 * 60;
    // The allowance opened at T0 keeps running while the text editor is in front. The block at T0
    // + 300 starts the cooldown, and at cooldown_end a match opens a new allowance at that same
    // time.
    const Step steps[] = {
        {T0, "youtube.com/shorts", false, T0, 0},
        {T0 + 100, "Text editor", false, T0, 0},
        {T0 + 299, "youtube.com/shorts", false, T0, 0},
        {T0 + 300, "youtube.com/shorts", true, 0, cooldown_end},
        {T0 + 301, "Text editor", false, 0, cooldown_end},
        {cooldown_end - 1, "facebook.com/reel", true, 0, cooldown_end},
        {cooldown_end, "facebook.com/reel", false, cooldown_end, cooldown_end},
        {cooldown_end + 299, "facebook.com/reel", false, cooldown_end, cooldown_end},
    };
    AppState state = with_mode(mode::curious);
    state.cooldown_duration_minutes = 5;
    FakeApp app(state);
    FakeDesktop desktop;
    std::uint32_t blocks = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.now - T0) + " s: " + step.title);
        app.set_now(step.now);
        desktop.window = browser(step.title);
        // Only the closes in this step are counted, since the fake keeps every earlier one.
        const std::size_t closed_before = desktop.closed.size();
        check_and_enforce(app, app.blocker_state(), desktop);
        blocks += step.blocked ? 1 : 0;
        const AppState after = snapshot(app);
        EXPECT_EQ(desktop.closed.size() - closed_before, step.blocked ? 1u : 0u);
        EXPECT_EQ(after.block_count, blocks);
        EXPECT_EQ(after.session_started_at, step.session_after);
        EXPECT_EQ(after.cooldown_until, step.cooldown_after);
    }
}

// With 0 minutes, the expired one_reel allowance blocks at T0 + 60 and sets the cooldown end to T0
// + 60. The second tick at the same time sees the cooldown as over and opens a new allowance
// instead of blocking.
TEST(CheckAndEnforce, ZeroCooldownBlocksOnceThenStartsANewAllowance) {
    AppState state = with_mode(mode::one_reel);
    state.cooldown_duration_minutes = 0;
    state.session_started_at = T0;
    FakeApp app(state);
    FakeDesktop desktop;
    desktop.window = browser("fb.watch/x");
    app.set_now(T0 + 60);
    check_and_enforce(app, app.blocker_state(), desktop);
    check_and_enforce(app, app.blocker_state(), desktop);
    const AppState after = snapshot(app);
    EXPECT_EQ(desktop.closed.size(), 1u);
    EXPECT_EQ(after.cooldown_until, T0 + 60);
    EXPECT_EQ(after.session_started_at, T0 + 60);
}

// curious and one_reel share cooldown_until, so a cooldown set under one still blocks after
// switching to the other.
TEST(CheckAndEnforce, CooldownOutlastsASwitchBetweenAllowanceModes) {
    AppState state = with_mode(mode::curious);
    state.cooldown_until = T0 + 10;
    FakeApp app(state);
    app.set_now(T0);
    FakeDesktop desktop;
    desktop.window = browser("instagram.com/reel/1");
    check_and_enforce(app, app.blocker_state(), desktop);
    // The mode is changed through the lock, which is the same path the live state takes.
    app.blocker_state().app_state.lock()->mode = mode::one_reel;
    check_and_enforce(app, app.blocker_state(), desktop);
    EXPECT_EQ(desktop.closed.size(), 2u);
    EXPECT_EQ(snapshot(app).cooldown_until, T0 + 10);
}

// An unrecognised mode still stores the texts and reports them once, but leaves the session and
// cooldown alone and never closes anything.
TEST(CheckAndEnforce, UnknownModeStoresAndReportsButNeverBlocks) {
    AppState state = with_mode("strict");
    state.session_started_at = 1;
    state.cooldown_until = T0 + 50;
    FakeApp app(state);
    FakeDesktop desktop;
    desktop.window = browser("youtube.com/shorts");
    check_and_enforce(app, app.blocker_state(), desktop);
    const AppState after = snapshot(app);
    EXPECT_EQ(after.active_window_title, "youtube.com/shorts");
    EXPECT_EQ(after.session_started_at, 1u);
    EXPECT_EQ(after.cooldown_until, T0 + 50);
    EXPECT_TRUE(desktop.closed.empty());
    EXPECT_EQ(app.emissions().size(), 1u);
}

} // namespace
} // namespace kalvo
