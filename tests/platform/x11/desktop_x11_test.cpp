#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/x11/desktop_test_support.hpp"
#include "support/fake_app.hpp"

namespace kalvo::platform {
namespace {

using kalvo::testing::ctrl_w_lines;
using kalvo::testing::send_marker_key;
using kalvo::testing::TEST_WINDOW_PROCESS;
using kalvo::testing::TestWindow;

constexpr std::uint32_t KEYSYM_M = 0x6d;

class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display (run under scripts/x-session)";
        desktop_ = open_desktop();
        ASSERT_NE(desktop_, nullptr);
    }

    std::vector<std::string> keys(TestWindow& window, std::size_t count) {
        std::vector<std::string> lines;
        while (lines.size() < count) {
            const auto line = window.next_key();
            if (!line) break;
            lines.push_back(*line);
        }
        return lines;
    }

    std::unique_ptr<Desktop> desktop_;
};

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST_F(X11Desktop, ReadsTheTitleAndProcessOfTheActiveWindow) {
    const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string title;
        std::string process = TEST_WINDOW_PROCESS;
    };
    const Case cases[] = {
        {"plain", {"--net-wm-name", "Kalvo test window"}, "Kalvo test window"},
        {"non-ASCII", {"--net-wm-name", "Ünïcødé ΟΔΟΣ 日本語 " + emoji}, "Ünïcødé ΟΔΟΣ 日本語 " + emoji},
        {"_NET_WM_NAME wins", {"--net-wm-name", "new name", "--wm-name", "old name"}, "new name"},
        {"WM_NAME in Latin-1", {"--wm-name", "Caf\xe9 cr\xe8me"}, "Café crème"},
        {"malformed UTF-8 is empty", {"--net-wm-name", "bad \xff title"}, ""},
        {"600 units cut to 511", {"--net-wm-name", repeat("x", 600)}, repeat("x", 511)},
        {"511 units with a pair at the end", {"--net-wm-name", repeat("é", 509) + emoji + "tail"},
         repeat("é", 509) + emoji},
        {"a pair across the cut is dropped", {"--net-wm-name", repeat("a", 510) + emoji + "tail"}, repeat("a", 510)},
        {"no title, no pid", {"--no-pid"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow window(c.args);
        ASSERT_NE(window.id(), 0u);
        const auto foreground = window.wait_until_foreground(*desktop_);
        ASSERT_TRUE(foreground.has_value());
        EXPECT_EQ(foreground->title, c.title);
        EXPECT_EQ(foreground->process_name, c.process);
    }
}

TEST_F(X11Desktop, TellsTheWindowsOfThisProcessFromOthers) {
    kalvo::testing::OwnWindow own("Kalvo PC");
    const auto own_in_front = own.wait_until_foreground(*desktop_);
    ASSERT_TRUE(own_in_front.has_value());
    EXPECT_TRUE(own_in_front->own_process);
    EXPECT_EQ(own_in_front->title, "Kalvo PC");
    EXPECT_EQ(own_in_front->process_name, "desktop_x11_tests");

    for (const auto& args : {std::vector<std::string>{"--net-wm-name", "Kalvo PC"}, std::vector<std::string>{"--no-pid"}}) {
        TestWindow other(args);
        const auto other_in_front = other.wait_until_foreground(*desktop_);
        ASSERT_TRUE(other_in_front.has_value());
        EXPECT_FALSE(other_in_front->own_process);
    }
}

TEST_F(X11Desktop, ProcessImageReplacedOnDiskKeepsItsName) {
    kalvo::testing::TempDir dir;
    const auto copy = dir.path() / "browser-bin";
    std::filesystem::copy_file(TestWindow::program_path(), copy);
    TestWindow window({"--net-wm-name", "updated"}, copy.string());
    std::filesystem::remove(copy);
    const auto foreground = window.wait_until_foreground(*desktop_);
    ASSERT_TRUE(foreground.has_value());
    EXPECT_EQ(foreground->process_name, "browser-bin");
}

TEST_F(X11Desktop, CloseTabSendsCtrlWAndReleasesEveryKey) {
    TestWindow window({"--net-wm-name", "tab"});
    const auto foreground = window.wait_until_foreground(*desktop_);
    ASSERT_TRUE(foreground.has_value());
    desktop_->close_tab(*foreground);
    EXPECT_EQ(keys(window, 4), ctrl_w_lines());
    ASSERT_TRUE(send_marker_key(KEYSYM_M));
    EXPECT_EQ(window.next_key(), "press 6d 0");  // nothing else came between, Ctrl is up
}

TEST_F(X11Desktop, CloseTabSendsNothingWhenAnotherWindowCameToTheFront) {
    TestWindow matched({"--net-wm-name", "matched"});
    const auto target = matched.wait_until_foreground(*desktop_);
    ASSERT_TRUE(target.has_value());
    TestWindow other({"--net-wm-name", "other"});
    ASSERT_TRUE(other.wait_until_foreground(*desktop_).has_value());

    desktop_->close_tab(*target);
    // close_tab returns once the server has handled its requests, so a key it sent
    // would reach the window in front before this marker.
    ASSERT_TRUE(send_marker_key(KEYSYM_M));
    EXPECT_EQ(other.next_key(), "press 6d 0");
}

TEST(X11DesktopOpen, NoDisplayGivesNoDesktop) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display == nullptr ? "" : display;
    ::setenv("DISPLAY", ":32767", 1);
    EXPECT_EQ(open_desktop(), nullptr);
    if (display == nullptr) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", saved.c_str(), 1);
}

} // namespace
} // namespace kalvo::platform
