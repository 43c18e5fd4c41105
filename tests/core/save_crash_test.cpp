// A process killed in the middle of saving never leaves a state file that fails to load.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <variant>

#include "core/json.hpp"
#include "core/state_file.hpp"
#include "support/fake_app.hpp"

extern char** environ;

namespace kalvo {
namespace {

namespace fs = std::filesystem;

TEST(SaveCrash, AKilledWriterAlwaysLeavesAFullRecord) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "kalvo_state.json";
    std::mt19937 random(20261217);
    std::uint32_t last_seen = 0;
    for (int round = 0; round < 60; ++round) {
        std::string program = SAVE_LOOP_PATH;
        std::string target = path.string();
        char* argv[] = {program.data(), target.data(), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
        // Let it run for a random while: past its first save, then anywhere inside a later one.
        while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));

        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto parsed = state_from_json(text);
        ASSERT_TRUE(std::holds_alternative<AppState>(parsed)) << "round " << round << ": " << text.size() << " bytes";
        const AppState& state = std::get<AppState>(parsed);
        EXPECT_GE(state.rules.size(), 7u);
        EXPECT_EQ(state.rules.size(), 7 + (state.block_count * 37) % 400);
        last_seen = state.block_count;
    }
    EXPECT_GT(last_seen, 0u);

    // What the killed saves left behind is recognised as theirs once it has aged.
    const auto aged = fs::file_time_type::clock::now() - STALE_TEMPORARY_AGE - std::chrono::seconds(5);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path() != path) fs::last_write_time(entry.path(), aged);
    remove_stale_temporaries(path);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{path});
}

} // namespace
} // namespace kalvo
