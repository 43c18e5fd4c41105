/*
 * Covers the calendar and counter helpers of the app state and the lock that guards it.
 * weekday_index maps Unix seconds to a Monday-first slot from 0 to 6 in the process's local time
 * zone. record_block counts one block and five saved minutes and bumps that weekday slot, while
 * default_state and copy_state give the documented defaults and independent copies. The lock tests
 * show that the BlockerState lock serialises threads, that a fatal error raised while holding it
 * leaves it failed for every later taker, and that run_thread_body reports such errors on standard
 * error.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/app_state.hpp"
#include "core/blocker_state.hpp"
#include "support/time_zone.hpp"

namespace kalvo {
namespace {

// Seconds in a UTC day, used to step t to given weekdays from the epoch, which fell on a Thursday
// (slot 3).
constexpr std::uint64_t DAY = 86400;

using testing::ScopedTimeZone;

// The slot is the weekday of the user's own calendar at that instant: the zone's midnight moves
// it, and so does a change of the zone's offset for summer time.
TEST(WeekdayIndex, FollowsTheLocalCalendarDayOfTheZone) {
    // Each row gives a zone, an instant, the slot expected, and the local wall time that explains
    // it.
    struct Case {
        const char* zone;
        std::uint64_t t;
        std::size_t slot;
        const char* local_time;
    } cases[] = {
        {"UTC", 0, 3, "Thu 1970-01-01 00:00:00"},
        {"UTC", DAY - 1, 3, "Thu 1970-01-01 23:59:59"},
        {"UTC", DAY, 4, "Fri 1970-01-02 00:00:00"},
        {"UTC", 4 * DAY, 0, "Mon 1970-01-05 00:00:00"},
        {"UTC", 10 * DAY, 6, "Sun 1970-01-11 00:00:00"},
        {"UTC", 1797538860, 3, "Thu 2026-12-17 20:21:00"},
        // UTC+5:30.
        {"Asia/Kolkata", 1797538860, 4, "Fri 2026-12-18 01:51:00, Thu 20:21:00 UTC"},
        {"Asia/Kolkata", 1797532199, 3, "Thu 2026-12-17 23:59:59, 18:29:59 UTC"},
        {"Asia/Kolkata", 1797532200, 4, "Fri 2026-12-18 00:00:00, Thu 18:30:00 UTC"},
        // UTC-8, and UTC-7 in summer.
        {"America/Los_Angeles", 1793516399, 5, "Sat 2026-10-31 23:59:59 PDT, Sun 06:59:59 UTC"},
        {"America/Los_Angeles", 1793604600, 6, "Sun 2026-11-01 23:30:00 PST (summer time ended that day), Mon 07:30 UTC"},
        {"America/Los_Angeles", 1793606400, 0, "Mon 2026-11-02 00:00:00 PST, 08:00 UTC"},
        {"America/Los_Angeles", 1772955000, 5, "Sat 2026-03-07 23:30:00 PST, Sun 07:30 UTC"},
        {"America/Los_Angeles", 1773041400, 0, "Mon 2026-03-09 00:30:00 PDT (summer time began the day before), 07:30 UTC"},
        // UTC+14.
        {"Pacific/Kiritimati", 1797501599, 3, "Thu 2026-12-17 23:59:59, 09:59:59 UTC"},
        {"Pacific/Kiritimati", 1797501600, 4, "Fri 2026-12-18 00:00:00, Thu 10:00:00 UTC"},
        {"Pacific/Kiritimati", 1797538860, 4, "Fri 2026-12-18 10:21:00, Thu 20:21:00 UTC"},
        // UTC-12 (the sign of an Etc/GMT name is the POSIX one).
        {"Etc/GMT+12", 1797508799, 2, "Wed 2026-12-16 23:59:59, Thu 11:59:59 UTC"},
        {"Etc/GMT+12", 1797508800, 3, "Thu 2026-12-17 00:00:00, 12:00:00 UTC"},
        {"Etc/GMT+12", 1797538860, 3, "Thu 2026-12-17 08:21:00, 20:21:00 UTC"},
    };
    // One zone after another in one process, as when the user changes the system's zone while
    // the program runs.
    for (const Case& c : cases) {
        ScopedTimeZone zone(c.zone);
        // Worked row: in Asia/Kolkata, 1797538860 plus 5 h 30 min lies past local midnight, so the
        // UTC Thursday becomes Friday, slot 4.
        EXPECT_EQ(weekday_index(c.t), c.slot) << c.zone << ", " << c.local_time;
    }
}

// Instants from 2^62 up to UINT64_MAX lie beyond what the calendar can hold, yet the slot must
// still be one of the seven.
TEST(WeekdayIndex, TimesTheCalendarCannotHoldStillGiveASlot) {
    ScopedTimeZone zone("Asia/Kolkata");
    for (std::uint64_t t : {std::uint64_t{1} << 62, std::uint64_t{1} << 63, UINT64_MAX}) EXPECT_LT(weekday_index(t), 7u) << t;
}

// record_block adds one block and 5 minutes and bumps the local weekday slot, here slot 4 because
// Kolkata is already on Friday.
TEST(RecordBlock, CountsBlockMinutesAndTheLocalWeekday) {
    ScopedTimeZone zone("Asia/Kolkata");
    AppState state = default_state();
    record_block(state, 1797538860);  // Fri 01:51 in Kolkata, Thu 20:21 UTC
    EXPECT_EQ(state.block_count, 1u);
    EXPECT_EQ(state.time_saved_minutes, 5u);
    EXPECT_EQ(state.weekly_history, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 0, 0}));
}

// A history shorter than seven slots is neither lengthened nor written when the slot falls outside
// it. Slot 6 misses the three-element history, and an empty history stays empty.
TEST(RecordBlock, ShortHistoryIsNeverLengthened) {
    ScopedTimeZone zone("UTC");
    AppState state = default_state();
    state.weekly_history = {7, 8, 9};
    record_block(state, 10 * DAY);  // Sunday: slot 6
    EXPECT_EQ(state.block_count, 1u);
    EXPECT_EQ(state.weekly_history, (std::vector<std::uint32_t>{7, 8, 9}));
    state.weekly_history.clear();
    record_block(state, 4 * DAY);
    EXPECT_TRUE(state.weekly_history.empty());
}

// All counters are 32-bit and wrap modulo 2^32: 4294967295 + 1 gives 0, and 4294967295 + 5 gives 4
// saved minutes.
TEST(RecordBlock, CountersWrapAt32Bits) {
    ScopedTimeZone zone("UTC");
    AppState state = default_state();
    state.block_count = 4294967295u;
    state.time_saved_minutes = 4294967295u;
    state.weekly_history[3] = 4294967295u;
    record_block(state, 0);  // Thursday: slot 3
    EXPECT_EQ(state.block_count, 0u);
    EXPECT_EQ(state.time_saved_minutes, 4u);
    EXPECT_EQ(state.weekly_history[3], 0u);
}

TEST(DefaultState, HoldsTheDocumentedValues) {
    const AppState state = default_state();
    EXPECT_EQ(state.mode, "focus_shield");
    EXPECT_EQ(state.previous_mode, "focus_shield");
    ASSERT_EQ(state.rules.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(state.rules[i].pattern, DEFAULT_RULES[i]);
        EXPECT_TRUE(state.rules[i].enabled);
    }
    // The lengths pin each default pattern's size in bytes, so any edit to the built-in list shows
    // up here.
    const std::size_t lengths[] = {18, 20, 19, 18, 17, 8, 9};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(DEFAULT_RULES[i].size(), lengths[i]) << DEFAULT_RULES[i];
    EXPECT_EQ(state.cooldown_duration_minutes, 60u);
    EXPECT_EQ(state.pause_duration_minutes, 10u);
    EXPECT_TRUE(state.autostart_enabled);
    EXPECT_EQ(state.weekly_history.size(), 7u);
}

// Each side is changed after copying, in vectors and in a string, to show that no storage is
// shared in either direction.
TEST(CopyState, CopiesAreIndependent) {
    AppState original = default_state();
    AppState copy = copy_state(original);
    original.rules[0].pattern = "changed";
    original.active_window_title = "changed";
    original.weekly_history.push_back(1);
    copy.rules.clear();
    EXPECT_EQ(copy.active_window_title, "");
    EXPECT_EQ(copy.weekly_history.size(), 7u);
    EXPECT_EQ(original.rules.size(), 7u);
}

TEST(UnixNow, IsTheSystemClockInWholeSeconds) {
    const auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    // The system clock is read first, so unix_now may be equal to it, or one second later if the
    // second turns between the two reads.
    EXPECT_LE(static_cast<std::int64_t>(unix_now()) - expected, 1);
}

// Eight threads each add 1000 under the lock; any lost update would leave the total below 8000.
TEST(BlockerStateLock, GivesExclusiveAccess) {
    BlockerState shared(default_state());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) shared.app_state.lock()->block_count += 1;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.app_state.lock()->block_count, 8000u);
}

// fatal inside run_thread_body while the guard is alive marks the lock failed. Both later attempts
// to lock throw FatalError rather than handing out the state the failed holder left with
// block_count 99.
TEST(BlockerStateLock, AHolderThatFailsLeavesTheLockFailedForEveryLaterTaker) {
    BlockerState shared(default_state());
    std::thread([&] {
        run_thread_body("holder", [&] {
            auto state = shared.app_state.lock();
            state->block_count = 99;
            fatal("failed while holding the lock");
        });
    }).join();
    EXPECT_TRUE(shared.app_state.failed());
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(shared.app_state.lock(), FatalError);
    }
}

// The guard is released before fatal, so the failure is reported (run_thread_body returns false),
// but the lock stays usable and still holds the default mode.
TEST(BlockerStateLock, AnErrorOutsideTheLockLeavesItUsable) {
    BlockerState shared(default_state());
    EXPECT_FALSE(run_thread_body("worker", [&] {
        { auto state = shared.app_state.lock(); }
        fatal("after the lock was released");
    }));
    EXPECT_FALSE(shared.app_state.failed());
    EXPECT_EQ(shared.app_state.lock()->mode, "focus_shield");
}

// The report on standard error must name the thread, the source file position of the fatal call
// and its message.
TEST(RunThreadBody, ReportsThreadNamePositionAndMessage) {
    ::testing::internal::CaptureStderr();
    run_thread_body("enforcement", [] { fatal("clock before the epoch"); });
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("thread 'enforcement'"), std::string::npos) << report;
    EXPECT_NE(report.find("app_state_test.cpp:"), std::string::npos) << report;
    EXPECT_NE(report.find("clock before the epoch"), std::string::npos) << report;
}

} // namespace
} // namespace kalvo
