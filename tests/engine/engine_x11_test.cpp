#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/state_file.hpp"
#include "engine/engine.hpp"
#include "platform/x11/desktop_test_support.hpp"
#include "support/fake_app.hpp"

namespace kalvo {
namespace {

using testing::ctrl_w_lines;
using testing::FakeApp;
using testing::TestWindow;

// The whole tick against a real X display: a window showing an enabled pattern is
// blocked in "focus_shield" by that one tick.
TEST(EngineOnX11, BlocksAMatchingWindowWithinOneTick) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/x-session)";
    const std::unique_ptr<platform::Desktop> desktop = platform::open_desktop();
    ASSERT_NE(desktop, nullptr);
    const std::string title = "Shorts \u2014 " + std::string(DEFAULT_RULES[0]) + "/abc";
    TestWindow window({"--net-wm-name", title});
    ASSERT_TRUE(window.wait_until_foreground(*desktop).has_value());

    FakeApp app;
    check_and_enforce(app, app.blocker_state(), *desktop);

    std::vector<std::string> keys;
    for (std::size_t i = 0; i < ctrl_w_lines().size(); ++i) keys.push_back(window.next_key().value_or("none"));
    EXPECT_EQ(keys, ctrl_w_lines());
    const AppState saved = load_state(app.state_file());
    EXPECT_EQ(saved.block_count, 1u);
    EXPECT_EQ(saved.active_window_title, title);
    EXPECT_EQ(saved.active_process_name, testing::TEST_WINDOW_PROCESS);
    EXPECT_EQ(app.focused(), std::vector<std::string>{"main"});
}

// The program's own window in front, with rules that match it: nothing is sent to it and
// nothing counted, while its title and process name are recorded.
TEST(EngineOnX11, NeverBlocksAWindowOfItsOwnProcess) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/x-session)";
    const std::unique_ptr<platform::Desktop> desktop = platform::open_desktop();
    ASSERT_NE(desktop, nullptr);
    testing::OwnWindow window("Kalvo PC");
    ASSERT_TRUE(window.wait_until_foreground(*desktop).has_value());

    AppState state = default_state();
    state.rules.push_back(Rule{"kalvo", true});
    state.rules.push_back(Rule{"engine_x11", true});
    FakeApp app(state);
    for (int tick = 0; tick < 3; ++tick) check_and_enforce(app, app.blocker_state(), *desktop);

    // A key sent after the ticks is the first the window receives: no Ctrl+W came before it.
    ASSERT_TRUE(testing::send_marker_key(0x6d));
    EXPECT_EQ(window.next_key(), "press 6d 0");
    const AppState after = copy_state(*app.blocker_state().app_state.lock());
    EXPECT_EQ(after.block_count, 0u);
    EXPECT_EQ(after.active_window_title, "Kalvo PC");
    EXPECT_EQ(after.active_process_name, "engine_x11_tests");
    EXPECT_TRUE(app.focused().empty());
    EXPECT_FALSE(std::filesystem::exists(app.state_file()));

    // The same title in another process's window is blocked.
    TestWindow other({"--net-wm-name", "Kalvo PC"});
    ASSERT_TRUE(other.wait_until_foreground(*desktop).has_value());
    check_and_enforce(app, app.blocker_state(), *desktop);
    EXPECT_EQ(other.next_key(), ctrl_w_lines()[0]);
    EXPECT_EQ(load_state(app.state_file()).block_count, 1u);
}

} // namespace
} // namespace kalvo
