#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/state_file.hpp"
#include "support/fake_app.hpp"

namespace kalvo {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

TEST(GetStatePath, CreatesTheDataFolderButNoFile) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    EXPECT_EQ(path.filename(), "kalvo_state.json");
    EXPECT_EQ(path.parent_path().filename(), "com.tavrine.kalvo");
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    EXPECT_FALSE(fs::exists(path));
}

TEST(GetStatePath, FallsBackToTheCurrentDirectory) {
    FakeApp app;
    app.set_app_data_dir(std::nullopt);
    EXPECT_EQ(get_state_path(app), fs::current_path() / "kalvo_state.json");
}

TEST(GetStatePath, IgnoresAFileInThePlaceOfTheFolder) {
    FakeApp app;
    const fs::path blocker = app.temp_root() / "com.tavrine.kalvo";
    write_file(blocker, "not a folder");
    const fs::path path = get_state_path(app);
    EXPECT_EQ(path, blocker / "kalvo_state.json");
    save_state(path, default_state());  // fails silently
    EXPECT_EQ(read_file(blocker), "not a folder");
}

TEST(SaveState, WritesExactlyTheJsonFormAndReplacesThePreviousFile) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    AppState state = default_state();
    state.block_count = 3;
    save_state(path, state);
    EXPECT_EQ(read_file(path), state_to_json(state));
    state.rules.clear();
    save_state(path, state);
    save_state(path, state);
    EXPECT_EQ(read_file(path), state_to_json(state));
    // Only the state file is left in the folder: no temporary files behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(SaveState, RecreatesADeletedFolderThroughGetStatePath) {
    FakeApp app;
    fs::path path = get_state_path(app);
    fs::remove_all(path.parent_path());
    save_state(path, default_state());  // silent failure
    EXPECT_FALSE(fs::exists(path));
    path = get_state_path(app);
    save_state(path, default_state());
    EXPECT_EQ(load_state(path), default_state());
}

TEST(SaveState, LeavesAReadOnlyFileAlone) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    write_file(path, "old");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    save_state(path, default_state());
    EXPECT_EQ(read_file(path), "old");
}

TEST(SaveState, ACrashedEarlierWriteNeverTruncatesTheStateFile) {
    // A save that died before its rename leaves only a stray temporary file; the state file
    // keeps the previous complete record and the next save replaces it whole.
    FakeApp app;
    const fs::path path = get_state_path(app);
    AppState state = default_state();
    state.block_count = 41;
    save_state(path, state);
    write_file(fs::path(path).concat(".tmp-1-0"), "{\"mode\":");
    EXPECT_EQ(load_state(path).block_count, 41u);
    state.block_count = 42;
    save_state(path, state);
    EXPECT_EQ(load_state(path).block_count, 42u);
}

TEST(LoadState, GivesTheDefaultForEveryFailure) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    EXPECT_EQ(load_state(path), default_state());
    EXPECT_FALSE(fs::exists(path));  // loading creates nothing

    for (std::string_view bad : {"", "   \n", "{}", "\xEF\xBB\xBF{}", "{\"mode\":\"\xFF\"}"}) {
        write_file(path, bad);
        EXPECT_EQ(load_state(path), default_state()) << bad;
        EXPECT_EQ(read_file(path), bad);  // a rejected file is left as it is
    }
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(load_state(path), default_state());
}

TEST(LoadState, KeepsAStoredRecordExactlyAsItWas) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    AppState state = default_state();
    state.mode = "pause";
    state.break_until = 1;  // long past: only the engine ends it
    state.extension_active = true;
    state.last_extension_ping = 5;
    state.weekly_history = {1, 2, 3};
    save_state(path, state);
    EXPECT_EQ(load_state(path), state);

    const fs::path link = path.parent_path() / "link.json";
    fs::create_symlink(path, link);
    EXPECT_EQ(load_state(link), state);
}

TEST(SaveState, WritesThroughALinkedStateFile) {
    FakeApp app;
    const fs::path folder = get_state_path(app).parent_path();
    const fs::path target = app.temp_root() / "synced.json";
    write_file(target, "old");
    const fs::path link = folder / "kalvo_state.json";
    fs::create_symlink(target, link);
    AppState state = default_state();
    state.block_count = 7;
    save_state(link, state);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), state_to_json(state));
}

} // namespace
} // namespace kalvo
