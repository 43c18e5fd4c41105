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

// A page is asked at the first report of a stall, and loaded again when it has not answered
// 30 s later, however far apart WebView2's reports come.
TEST(StallWatch, APageThatDoesNotAnswerForThirtySecondsIsLoadedAgain) {
    struct Event {
        double at;
        enum Kind { report, answer, spoke } kind = report;
        int question = 0;  // for an answer: which question (1 = the first asked); 0 = the latest
    };
    auto reports = [](double from, double to, double every) {
        std::vector<Event> events;
        for (double t = from; t <= to; t += every) events.push_back({t});
        return events;
    };
    auto then = [](std::vector<Event> events, const std::vector<Event>& more) {
        events.insert(events.end(), more.begin(), more.end());
        return events;
    };
    const auto answer = [](double t, int question = 0) { return Event{t, Event::answer, question}; };
    const auto spoke = [](double t) { return Event{t, Event::spoke}; };
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<double> reloads;
    };
    const std::vector<Case> cases = {
        {"one report, never answered", {{0}}, {30}},
        {"reports 2 s apart, answered at 6 s", then(reports(0, 4, 2), {answer(6)}), {}},
        {"reports 2 s apart for 70 s: at 30 s, and again 30 s after the next report",
         then(reports(0, 68, 2), {answer(70)}), {30, 60}},
        {"reports 15 s apart for 70 s", then(reports(0, 60, 15), {answer(70)}), {30, 60}},
        {"reports 25 s apart for 55 s", then(reports(0, 50, 25), {answer(55)}), {30}},
        {"reports 15 s apart, answered late, at 20 s", then(reports(0, 15, 15), {answer(20)}), {}},
        {"the first question answered only after the reload: the next stall goes on",
         then(then(reports(0, 30, 15), {answer(35, 1)}), then(reports(45, 60, 15), {answer(62)})), {30, 60}},
        {"the page speaks at 20 s: the stall is over, the next counted from its own start",
         then(then(reports(0, 18, 2), {spoke(20)}), then(reports(22, 60, 2), {answer(60)})), {52}},
        {"a short stall, a pause, then a long one", then(then(reports(0, 8, 2), {answer(9)}), then(reports(25, 60, 2), {answer(60)})),
         {55}},
    };
    for (const Case& c : cases) {
        kalvo::StallWatch watch(30s);
        std::vector<unsigned> asked;  // the stalls whose page was asked, in order
        std::vector<double> reloads;
        // The host's timer, at each deadline that falls before `t`.
        auto deadlines_until = [&](double t) {
            while (const auto deadline = watch.deadline()) {
                if (*deadline > at(t)) break;
                EXPECT_FALSE(watch.overdue(*deadline - 1ms)) << c.what;
                EXPECT_TRUE(watch.overdue(*deadline)) << c.what;
                reloads.push_back(std::chrono::duration<double>(*deadline - at(0)).count());
            }
        };
        for (const Event& event : c.events) {
            deadlines_until(event.at);
            switch (event.kind) {
            case Event::report:
                if (const auto stall = watch.unresponsive(at(event.at))) asked.push_back(*stall);
                break;
            case Event::answer:
                watch.answered(asked.at(event.question == 0 ? asked.size() - 1 : event.question - 1));
                break;
            case Event::spoke:
                watch.end();
                break;
            }
        }
        deadlines_until(1000);
        EXPECT_EQ(reloads, c.reloads) << c.what;
    }
}

} // namespace
