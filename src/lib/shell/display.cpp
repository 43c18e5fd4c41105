#include "shell/display.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include <gdk/gdk.h>

namespace kalvo {

namespace {

bool is_socket(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

} // namespace

bool x_display_socket_exists(std::string_view display) {
    // A full socket path, optionally followed by ":<display>[.<screen>]".
    if (display.starts_with('/')) {
        if (is_socket(std::string(display))) return true;
        const std::size_t colon = display.rfind(':');
        return colon != std::string_view::npos && is_socket(std::string(display.substr(0, colon)));
    }
    // "[unix]:<display>[.<screen>]" on this machine.
    const std::size_t colon = display.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = display.substr(0, colon);
    if (!host.empty() && host != "unix") return false;
    std::string_view number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (!all_digits(number)) return false;
    return is_socket("/tmp/.X11-unix/X" + std::string(number));
}

namespace {

// While it lives, a write to a connection that the server has already closed fails with an
// error on this thread instead of ending the process with SIGPIPE.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~PipeSignalHeld() {
        // Drop what the refused attempts raised, so that it is not delivered later.
        const timespec none{};
        while (::sigtimedwait(&pipe_, nullptr, &none) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
};

} // namespace

bool open_display_patiently() {
    // The name the toolkit would give the program from its first argument; the display's
    // own windows carry it.
    if (g_get_prgname() == nullptr) g_set_prgname("kalvo-pc");
    const PipeSignalHeld held;
    const auto deadline = std::chrono::steady_clock::now() + DISPLAY_RETRY_TIME;
    std::chrono::milliseconds pause{20};
    for (;;) {
        // The first display opened becomes the default one, which the toolkit then takes.
        if (gdk_display_open(nullptr) != nullptr) return true;
        // A server that is starting, or too busy to accept, refuses for a moment; a missing
        // socket means there is no server to wait for.
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || !x_display_socket_exists(display)) return false;
        if (std::chrono::steady_clock::now() + pause > deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

} // namespace kalvo
