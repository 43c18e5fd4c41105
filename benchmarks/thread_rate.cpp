// How many connection threads this machine starts per second (a figure, not a test):
//   build/dev/benchmarks/thread_rate
// One thread starts detached threads with the bridge's stack, at most 64 alive at once, each
// ending at once, for two seconds. The bridge starts one such thread for every request, so
// this bounds the requests it can serve per second.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/thread.hpp"

int main() {
    using Clock = std::chrono::steady_clock;
    std::atomic<std::size_t> alive{0};
    std::size_t started = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(2);
    while (Clock::now() < end) {
        while (alive.load() >= kalvo::BRIDGE_MAX_CONNECTIONS) std::this_thread::yield();
        alive.fetch_add(1);
        kalvo::start_detached_thread(kalvo::BRIDGE_THREAD_STACK_SIZE, [&alive] { alive.fetch_sub(1); });
        ++started;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    while (alive.load() > 0) std::this_thread::yield();
    std::printf("%.0f threads per second (%.1f us each)\n", started / seconds, seconds * 1e6 / started);
    return 0;
}
