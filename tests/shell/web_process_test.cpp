// How often a window's page is loaded again after its web process ended, and when a page
// that stopped answering is.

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

TEST(StallWatch, OnlyReportsThatKeepComingForThirtySecondsWithoutAWordFromThePageCallForAReload) {
    struct Event {
        double at;
        bool spoke = false;  // a message from the page, else an unresponsive report
    };
    auto reports = [](double from, double to, double every) {
        std::vector<Event> events;
        for (double t = from; t <= to; t += every) events.push_back({t});
        return events;
    };
    auto joined = [](std::vector<Event> a, const std::vector<Event>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<double> reloads;  // when a report called for one
    };
    const std::vector<Case> cases = {
        {"one report", {{0}}, {}},
        {"a stall of 6 s", reports(0, 6, 2), {}},
        {"a stall of 40 s: once, at 30 s", reports(0, 40, 2), {30}},
        {"a stall of 70 s: at 30 s and 30 s later", reports(0, 70, 2), {30, 62}},
        {"the page speaks at 20 s: the count starts again",
         joined(joined(reports(0, 18, 2), {{20, true}}), reports(22, 60, 2)), {52}},
        {"reports more than 10 s apart belong to stalls that ended", reports(0, 120, 12), {}},
        {"a short stall, a pause, then a long one: counted from the long one's start",
         joined(reports(0, 8, 2), reports(25, 60, 2)), {55}},
    };
    for (const Case& c : cases) {
        kalvo::StallWatch watch(30s, 10s);
        std::vector<double> reloads;
        for (const Event& event : c.events) {
            if (event.spoke) watch.page_spoke();
            else if (watch.unresponsive(at(event.at))) reloads.push_back(event.at);
        }
        EXPECT_EQ(reloads, c.reloads) << c.what;
    }
}

} // namespace
