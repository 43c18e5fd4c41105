#include <gtest/gtest.h>

#include <thread>

#include "core/app_state.hpp"
#include "core/blocker_state.hpp"

namespace kalvo {
namespace {

constexpr std::uint64_t DAY = 86400;

TEST(WeekdayIndex, FollowsUtcDaysFromThursdayTheFirst) {
    EXPECT_EQ(weekday_index(0), 3u);
    EXPECT_EQ(weekday_index(DAY - 1), 3u);
    EXPECT_EQ(weekday_index(DAY), 4u);
    EXPECT_EQ(weekday_index(4 * DAY), 0u);  // Monday 1970-01-05
    EXPECT_EQ(weekday_index(10 * DAY), 6u);
    EXPECT_EQ(weekday_index(UINT64_MAX), (UINT64_MAX / DAY + 3) % 7);
}

TEST(RecordBlock, CountsBlockMinutesAndWeekday) {
    AppState state = default_state();
    record_block(state, 4 * DAY + 5);
    EXPECT_EQ(state.block_count, 1u);
    EXPECT_EQ(state.time_saved_minutes, 5u);
    EXPECT_EQ(state.weekly_history, (std::vector<std::uint32_t>{1, 0, 0, 0, 0, 0, 0}));
}

TEST(RecordBlock, ShortHistoryIsNeverLengthened) {
    AppState state = default_state();
    state.weekly_history = {7, 8, 9};
    record_block(state, 10 * DAY);  // Sunday: slot 6
    EXPECT_EQ(state.block_count, 1u);
    EXPECT_EQ(state.weekly_history, (std::vector<std::uint32_t>{7, 8, 9}));
    state.weekly_history.clear();
    record_block(state, 4 * DAY);
    EXPECT_TRUE(state.weekly_history.empty());
}

TEST(RecordBlock, CountersWrapAt32Bits) {
    AppState state = default_state();
    state.block_count = 4294967295u;
    state.time_saved_minutes = 4294967295u;
    state.weekly_history[3] = 4294967295u;
    record_block(state, 0);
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
    const std::size_t lengths[] = {18, 20, 19, 18, 17, 8, 9};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(DEFAULT_RULES[i].size(), lengths[i]) << DEFAULT_RULES[i];
    EXPECT_EQ(state.cooldown_duration_minutes, 60u);
    EXPECT_EQ(state.pause_duration_minutes, 10u);
    EXPECT_TRUE(state.autostart_enabled);
    EXPECT_EQ(state.weekly_history.size(), 7u);
}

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
    EXPECT_LE(static_cast<std::int64_t>(unix_now()) - expected, 1);
}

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

TEST(BlockerStateLock, AnErrorOutsideTheLockLeavesItUsable) {
    BlockerState shared(default_state());
    EXPECT_FALSE(run_thread_body("worker", [&] {
        { auto state = shared.app_state.lock(); }
        fatal("after the lock was released");
    }));
    EXPECT_FALSE(shared.app_state.failed());
    EXPECT_EQ(shared.app_state.lock()->mode, "focus_shield");
}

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
