#include <gtest/gtest.h>

#include "child_support.hpp"
#include "platform/win32/process.hpp"

namespace kalvo::platform::win32 {
namespace {

// Generous: these children end by themselves, and a busy machine must not fail the test.
constexpr std::chrono::seconds ENOUGH{60};

TEST(RunChild, DrainsMoreOutputThanAPipeHolds) {
    // 1 MiB on each stream: a child whose output is not read blocks long before that.
    const std::vector<std::wstring> arguments = {L"--flood", L"1048576", L"--exit", L"7"};
    const ChildOutcome outcome = run_child(testing::child_program(), arguments, ENOUGH);
    EXPECT_TRUE(outcome.started);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exit_code, 7u);
    EXPECT_EQ(outcome.output_bytes, 2u * 1048576u);
}

TEST(RunChild, GivesTheNullDeviceAsInput) {
    const std::vector<std::wstring> arguments = {L"--read-input"};
    const ChildOutcome outcome = run_child(testing::child_program(), arguments, ENOUGH);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exit_code, 0u);
}

TEST(RunChild, EndsAChildThatOutlivesTheBound) {
    const std::vector<std::wstring> arguments = {L"--flood", L"100", L"--sleep"};
    const ChildOutcome outcome = run_child(testing::child_program(), arguments, std::chrono::milliseconds{300});
    EXPECT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.ended);
}

TEST(RunChild, ReportsAProgramThatCannotStart) {
    const ChildOutcome outcome = run_child(L"kalvo-no-such-program", {}, ENOUGH);
    EXPECT_FALSE(outcome.started);
    EXPECT_FALSE(outcome.ended);
}

} // namespace
} // namespace kalvo::platform::win32
