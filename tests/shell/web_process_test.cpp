// How often a window's page is loaded again after its web process ended.

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "shell/web_process.hpp"

namespace {

using kalvo::ReloadThrottle;
using namespace std::chrono_literals;

// Seconds after an arbitrary start, on the throttle's clock.
ReloadThrottle::Clock::time_point at(double seconds) {
    return ReloadThrottle::Clock::time_point{} +
           std::chrono::duration_cast<ReloadThrottle::Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(ReloadThrottle, ThreeAMinuteAtOnceThenEachWaitsForTheOldestToLeaveTheMinute) {
    struct Case {
        double ended;     // when the process ended
        double reloaded;  // when the page is loaded again
    };
    const std::vector<Case> cases = {
        {0, 0},     {1, 1},        {2, 2},    // three at once
        {3, 60},                              // the fourth waits until the first is a minute old
        {61, 61},   {61.5, 62},               // the minute slides on
        {63, 120},                            // the last three still fall within a minute
        {200, 200}, {200.5, 200.5}, {201, 201},  // quiet for a while: at once again
        {202, 260},
    };
    ReloadThrottle throttle(3, 1min);
    for (const Case& c : cases)
        EXPECT_EQ(throttle.schedule(at(c.ended)), at(c.reloaded)) << "process ended at " << c.ended << " s";
}

TEST(ReloadThrottle, ACrashLoopCostsThreeReloadsAMinute) {
    ReloadThrottle throttle(3, 1min);
    ReloadThrottle::Clock::time_point now = at(0);
    int reloads = 0;
    for (;;) {
        now = throttle.schedule(now);  // the page brings its process down as soon as it loads
        if (now >= at(600)) break;
        ++reloads;
    }
    EXPECT_EQ(reloads, 30);
}

} // namespace
