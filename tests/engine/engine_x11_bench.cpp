// Prints the CPU time that one enforcement loop pass takes on X11, idle (a window in
// front that no rule matches) and blocking (a matching window in "focus_shield": Ctrl+W,
// count, save, events). A measurement, not a test: run it with tests/engine/bench_x11.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "platform/x11/desktop_test_support.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace kalvo;

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// CPU time of one loop pass, averaged over `ticks` passes with `title` in front.
bool measure(platform::Desktop& desktop, const char* label, const std::string& title, int ticks) {
    testing::TestWindow window({"--net-wm-name", title});
    if (!window.wait_until_foreground(desktop)) {
        std::fprintf(stderr, "the test window did not come to the front\n");
        return false;
    }
    testing::FakeApp app;
    const double start = thread_cpu_us();
    for (int i = 0; i < ticks; ++i) {
        check_extension_timeout(app, app.blocker_state());
        check_and_enforce(app, app.blocker_state(), desktop);
    }
    const double per_tick = (thread_cpu_us() - start) / ticks;
    const std::uint32_t blocks = app.blocker_state().app_state.lock()->block_count;
    std::printf("%-9s %6d ticks  %8.1f us CPU per tick  (%u blocks)\n", label, ticks, per_tick, blocks);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int ticks = argc > 1 ? std::atoi(argv[1]) : 500;
    if (ticks <= 0) return 2;
    const std::unique_ptr<platform::Desktop> desktop = platform::open_desktop();
    if (!desktop) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    std::printf("enforcement tick on X11, CPU time of this thread (the X server's not counted)\n");
    const bool idle = measure(*desktop, "idle", "Text editor - notes.txt", ticks);
    const bool blocking =
        measure(*desktop, "blocking", "Shorts - " + std::string(DEFAULT_RULES[0]) + "/abc", ticks);
    return idle && blocking ? 0 : 1;
}
