#include "platform/x11/desktop_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/x11/x_test_window.hpp"

extern char** environ;

namespace kalvo::testing {

using Clock = std::chrono::steady_clock;

std::string TestWindow::program_path() { return KALVO_TEST_WINDOW; }

TestWindow::TestWindow(const std::vector<std::string>& args, std::string program) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ < 0) return;
    const auto line = next_line(X_WAIT);
    if (line && line->rfind("window ", 0) == 0) id_ = std::strtoull(line->c_str() + 7, nullptr, 10);
}

TestWindow::~TestWindow() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
}

std::optional<std::string> TestWindow::next_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
        pollfd fd{stdout_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
        char chunk[512];
        const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

namespace {

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
}

// The next key line of a window's event lines, passing over focus lines.
template <typename NextLine>
std::optional<std::string> next_key_line(NextLine next_line, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto line = next_line(left_until(deadline));
        if (!line || *line != "focus") return line;
    }
}

// Waits for the window's focus line, then until the desktop reports the window in front.
template <typename NextLine>
std::optional<platform::ForegroundWindow> wait_in_front(NextLine next_line, platform::Desktop& desktop,
                                                        std::uint64_t id) {
    if (id == 0) return std::nullopt;
    const auto deadline = Clock::now() + X_WAIT;
    for (;;) {
        const auto line = next_line(left_until(deadline));
        if (!line) return std::nullopt;
        if (*line == "focus") break;
    }
    while (Clock::now() < deadline) {
        auto window = desktop.foreground_window();
        if (window && window->id == id) return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> TestWindow::next_key(std::chrono::milliseconds timeout) {
    return next_key_line([this](auto left) { return next_line(left); }, timeout);
}

std::optional<platform::ForegroundWindow> TestWindow::wait_until_foreground(platform::Desktop& desktop) {
    return wait_in_front([this](auto left) { return next_line(left); }, desktop, id_);
}

OwnWindow::OwnWindow(const std::string& title)
    : window_(std::make_unique<XTestWindow>(title.c_str(), nullptr, true)) {}

OwnWindow::~OwnWindow() = default;

std::uint64_t OwnWindow::id() const { return window_->id(); }

std::optional<std::string> OwnWindow::next_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (std::string& line : window_->take_event_lines()) lines_.push_back(std::move(line));
        if (!lines_.empty()) {
            std::string line = lines_.front();
            lines_.erase(lines_.begin());
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || window_->broken()) return std::nullopt;
        pollfd fd{window_->fd(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
}

std::optional<std::string> OwnWindow::next_key(std::chrono::milliseconds timeout) {
    return next_key_line([this](auto left) { return next_line(left); }, timeout);
}

std::optional<platform::ForegroundWindow> OwnWindow::wait_until_foreground(platform::Desktop& desktop) {
    return wait_in_front([this](auto left) { return next_line(left); }, desktop, id());
}

std::vector<std::string> ctrl_w_lines() {
    return {"press ffe3 0", "press 77 4", "release 77 4", "release ffe3 4"};
}

bool send_marker_key(std::uint32_t keysym) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool sent = false;
    if (xcb_connection_has_error(c) == 0) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        const std::uint8_t count = setup->max_keycode - setup->min_keycode + 1;
        auto* mapping = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count),
                                                       nullptr);
        if (mapping != nullptr) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
            for (int key = 0; key < count && !sent; ++key) {
                if (syms[key * mapping->keysyms_per_keycode] != keysym) continue;
                const auto code = static_cast<std::uint8_t>(setup->min_keycode + key);
                xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                sent = true;
            }
            std::free(mapping);
        }
    }
    xcb_disconnect(c);
    return sent;
}

} // namespace kalvo::testing
