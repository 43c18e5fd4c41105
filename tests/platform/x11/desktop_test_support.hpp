#pragma once
// Real windows for the X11 tests: a child process showing a window (kalvo_test_window)
// whose key events the test reads back, and bounded waits on the desktop.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace kalvo::testing {

inline constexpr const char* TEST_WINDOW_PROCESS = "kalvo_test_window";
// Generous: these bound waits for a condition, they do not time anything. A window's start,
// map and focus took over 15 s once with every core busy.
inline constexpr std::chrono::seconds X_WAIT{60};

class TestWindow {
public:
    // Starts the window program (or a copy of it at `program`) with these arguments and
    // waits until it is mapped.
    explicit TestWindow(const std::vector<std::string>& args, std::string program = program_path());
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    static std::string program_path();

    // 0 when the program did not start.
    std::uint64_t id() const { return id_; }

    // Waits until the window has the keyboard focus and the desktop reports it in front.
    std::optional<platform::ForegroundWindow> wait_until_foreground(platform::Desktop& desktop);

    // The next key event line ("press ffe3 0"), or nothing when none comes in time.
    std::optional<std::string> next_key(std::chrono::milliseconds timeout = X_WAIT);

private:
    std::optional<std::string> next_line(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::uint64_t id_ = 0;
};

class XTestWindow;

// A window of the test's own process, made on a connection of its own, as the program's own
// window is one of the program's process.
class OwnWindow {
public:
    explicit OwnWindow(const std::string& title);
    ~OwnWindow();
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

    std::uint64_t id() const;

    // As TestWindow's.
    std::optional<platform::ForegroundWindow> wait_until_foreground(platform::Desktop& desktop);
    std::optional<std::string> next_key(std::chrono::milliseconds timeout = X_WAIT);

private:
    std::optional<std::string> next_line(std::chrono::milliseconds timeout);

    std::unique_ptr<XTestWindow> window_;
    std::vector<std::string> lines_;
};

// The four key events that a Ctrl+W makes, as the test window prints them.
std::vector<std::string> ctrl_w_lines();

// Presses and releases one key through XTest on a connection of its own, and returns once
// the server has handled both; a marker that shows which keys came before it.
bool send_marker_key(std::uint32_t keysym);

} // namespace kalvo::testing
