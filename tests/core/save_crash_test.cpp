// A process killed in the middle of saving never leaves a state file that fails to load.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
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

namespace kalvo {
namespace {

namespace fs = std::filesystem;

// Starts save_loop (at `program`) on `path`, as the user nobody when `unprivileged` and this
// runs as root.
pid_t start_save_loop(const fs::path& save_loop, const fs::path& path, unsigned max_extra_rules, bool unprivileged) {
    std::string program = save_loop.string();
    std::string target = path.string();
    std::string extra = std::to_string(max_extra_rules);
    char* argv[] = {program.data(), target.data(), extra.data(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        ::execv(program.c_str(), argv);
        ::_exit(91);
    }
    return child;
}

// Kills save_loop at random moments, `rounds` times, and checks after each kill that the file holds
// a whole record that save_loop wrote. Gives the last block count seen.
std::uint32_t kill_while_saving(const fs::path& save_loop, const fs::path& path, unsigned max_extra_rules,
                                bool unprivileged, int rounds) {
    std::mt19937 random(20261217);
    std::uint32_t last_seen = 0;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = start_save_loop(save_loop, path, max_extra_rules, unprivileged);
        EXPECT_GT(child, 0);
        if (child <= 0) return last_seen;
        // Let it run for a random while: past its first save, then anywhere inside a later one.
        while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        EXPECT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "round " << round << ": status " << status;

        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto parsed = state_from_json(text);
        EXPECT_TRUE(std::holds_alternative<AppState>(parsed)) << "round " << round << ": " << text.size() << " bytes";
        if (!std::holds_alternative<AppState>(parsed)) return last_seen;
        const AppState& state = std::get<AppState>(parsed);
        EXPECT_EQ(state.rules.size(), 7 + (state.block_count * 37) % (max_extra_rules + 1));
        last_seen = state.block_count;
    }
    return last_seen;
}

TEST(SaveCrash, AKilledWriterAlwaysLeavesAFullRecord) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "kalvo_state.json";
    EXPECT_GT(kill_while_saving(SAVE_LOOP_PATH, path, 399, false, 60), 0u);

    // What the killed saves left behind is recognised as theirs once it has aged.
    const auto aged = fs::file_time_type::clock::now() - STALE_TEMPORARY_AGE - std::chrono::seconds(5);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path() != path) fs::last_write_time(entry.path(), aged);
    remove_stale_temporaries(path);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{path});
}

TEST(SaveCrash, AKilledWriterInPlaceAlwaysLeavesAFullRecord) {
    // The folder takes no new file from the writer, so every save writes the state file
    // itself; the records (up to 3.9 KB) stay within the file's first page. The moment between
    // writing and cutting to length is short, hence more rounds.
    testing::TempDir dir;
    const fs::path path = dir.path() / "kalvo_state.json";
    std::ofstream(path, std::ios::binary) << state_to_json(default_state());
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    // The writer runs as nobody, who may not enter the build tree (a clone in a folder of
    // mktemp -d is root's alone): it runs from a copy that everyone may start.
    testing::TempDir bin;
    const fs::path save_loop = bin.path() / "save_loop";
    fs::copy_file(SAVE_LOOP_PATH, save_loop);
    ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(save_loop.c_str(), 0755), 0);
    EXPECT_GT(kill_while_saving(save_loop, path, 39, true, 200), 0u);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{path});
}

} // namespace
} // namespace kalvo
