// A window of another process for the X11 tests (see x_test_window.hpp). It prints
// "window <id>" once it is mapped, then one line per event on standard output, and runs
// until it is killed or its standard input ends.
//
// Usage: kalvo_test_window [--net-wm-name BYTES] [--wm-name BYTES] [--no-pid]

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/x11/x_test_window.hpp"

int main(int argc, char** argv) {
    const char* net_wm_name = nullptr;
    const char* wm_name = nullptr;
    bool with_pid = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--net-wm-name") == 0 && i + 1 < argc) {
            net_wm_name = argv[++i];
        } else if (std::strcmp(argv[i], "--wm-name") == 0 && i + 1 < argc) {
            wm_name = argv[++i];
        } else if (std::strcmp(argv[i], "--no-pid") == 0) {
            with_pid = false;
        } else {
            std::fprintf(stderr, "kalvo_test_window: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    kalvo::testing::XTestWindow window(net_wm_name, wm_name, with_pid);
    if (window.id() == 0) return 1;
    std::printf("window %u\n", window.id());
    std::fflush(stdout);

    pollfd fds[2] = {{window.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        for (const std::string& line : window.take_event_lines()) std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (window.broken()) return 1;
        if (::poll(fds, 2, -1) < 0) return 1;
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            char byte;
            if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
        }
    }
}
