#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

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

// What a listing of the folder holds, by name.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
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

TEST(SaveState, WritesThroughALinkChainAndCreatesAMissingTarget) {
    FakeApp app;
    const fs::path link = get_state_path(app);
    fs::create_directory(app.temp_root() / "real");
    fs::create_symlink("../real/state.json", app.temp_root() / "real" / "hop");  // relative
    fs::create_symlink(app.temp_root() / "real" / "hop", link);
    save_state(link, default_state());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(app.temp_root() / "real" / "state.json"), state_to_json(default_state()));
    EXPECT_EQ(mode_of(app.temp_root() / "real" / "state.json"), 0600u);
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

// load_state on another thread, so that a load that hangs fails the test instead of the run.
// A FIFO that holds the load up is opened for writing and closed, which lets it end.
AppState load_or_unblock(const fs::path& path, const char* what) {
    auto loading = std::async(std::launch::async, [&] { return load_state(path); });
    if (loading.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << what << ": load_state waited on the file";
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return loading.get();
}

TEST(LoadState, GivesTheDefaultForAFileThatIsNotARegularFileWithoutWaiting) {
    FakeApp app;
    const fs::path folder = get_state_path(app).parent_path();
    const fs::path fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path fifo_link = folder / "fifo-link";
    fs::create_symlink(fifo, fifo_link);
    const fs::path device_link = folder / "device-link";
    fs::create_symlink("/dev/zero", device_link);  // a read of it never ends
    const fs::path directory = folder / "directory";
    fs::create_directory(directory);
    const fs::path socket_file = folder / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_file.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const struct {
        const char* what;
        fs::path path;
    } cases[] = {
        {"FIFO", fifo}, {"link to a FIFO", fifo_link}, {"link to /dev/zero", device_link},
        {"directory", directory}, {"socket", socket_file},
    };
    for (const auto& c : cases) EXPECT_EQ(load_or_unblock(c.path, c.what), default_state()) << c.what;
    ::close(listener);
}

TEST(LoadState, TakesAFileUpToTheSizeLimitAndNoLarger) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    AppState state = default_state();
    state.block_count = 64;
    const std::string record = state_to_json(state);
    // The record padded with blanks, which the reader accepts after it, to the exact limit.
    const auto write_padded = [&](std::uintmax_t size) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << record;
        const std::string blanks(1 << 20, ' ');
        for (std::uintmax_t left = size - record.size(); left > 0;) {
            const std::size_t part = static_cast<std::size_t>(std::min<std::uintmax_t>(left, blanks.size()));
            out.write(blanks.data(), static_cast<std::streamsize>(part));
            left -= part;
        }
    };
    write_padded(MAX_STATE_FILE_BYTES);
    EXPECT_EQ(load_state(path), state);
    write_padded(MAX_STATE_FILE_BYTES + 1);
    EXPECT_EQ(load_state(path), default_state());
    // A huge sparse file is refused from its size alone.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(1) << 40), 0);
    EXPECT_EQ(load_state(path), default_state());
}

TEST(GetStatePath, CreatesANewDataFolderPrivateToTheUser) {
    const mode_t saved_umask = ::umask(0);
    FakeApp app;
    app.set_app_data_dir(app.temp_root() / "share" / "com.tavrine.kalvo");
    const fs::path path = get_state_path(app);
    ::umask(saved_umask);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(app.temp_root() / "share"), 0777u);  // parents as the umask says

    // A folder that exists keeps the mode it has.
    fs::permissions(path.parent_path(), static_cast<fs::perms>(0750));
    get_state_path(app);
    EXPECT_EQ(mode_of(path.parent_path()), 0750u);
}

TEST(SaveState, KeepsTheModeOfTheFileItReplacesAndMakesANewOnePrivate) {
    const mode_t saved_umask = ::umask(0);
    FakeApp app;
    const fs::path path = get_state_path(app);
    save_state(path, default_state());
    EXPECT_EQ(mode_of(path), 0600u);
    for (const mode_t mode : {0640u, 0604u, 0666u, 0200u}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        AppState state = default_state();
        state.block_count = mode;
        save_state(path, state);
        EXPECT_EQ(read_file(path), state_to_json(state)) << std::oct << mode;
        EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
    }
    ::umask(saved_umask);
}

TEST(SaveState, KeepsModeAndOwnerOfALinkedTarget) {
    FakeApp app;
    const fs::path link = get_state_path(app);
    const fs::path target = app.temp_root() / "synced.json";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    fs::create_symlink(target, link);

    save_state(link, default_state());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), state_to_json(default_state()));
    EXPECT_EQ(mode_of(target), 0640u);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    if (root) {
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
    } else {
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
}

// Runs `body` in a child process without root's right to write anywhere (as the user nobody
// when the test runs as root), and gives its exit status.
int run_unprivileged(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(SaveState, WritesTheFileInPlaceWhenTheFolderTakesNoNewFile) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    const fs::path folder = path.parent_path();
    write_file(path, std::string(4000, ' ') + "{}");  // longer than the record: cut to length
    ASSERT_EQ(::chmod(path.c_str(), 0606), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(app.temp_root().c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    AppState state = default_state();
    state.block_count = 6;

    const int status = run_unprivileged([&] {
        // The folder refuses a new file for this process, while the state file takes writes.
        if (::access(folder.c_str(), W_OK) == 0 || ::access(path.c_str(), W_OK) != 0) return 3;
        save_state(path, state);
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_file(path), state_to_json(state));
    EXPECT_EQ(mode_of(path), 0606u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"kalvo_state.json"});

    // Nothing to write into: a read-only folder without a state file stays empty.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    fs::remove(path);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    EXPECT_EQ(run_unprivileged([&] {
                  save_state(path, state);
                  return 0;
              }),
              0);
    EXPECT_TRUE(names_in(folder).empty());
}

TEST(RemoveStaleTemporaries, RemovesOnlyOldTemporaryFilesOfTheStateFile) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    const fs::path folder = path.parent_path();
    save_state(path, default_state());
    const auto old_time = fs::file_time_type::clock::now() - STALE_TEMPORARY_AGE - std::chrono::seconds(5);
    const struct {
        std::string name;
        bool old;
        bool removed;
    } cases[] = {
        {"kalvo_state.json.tmp-1234-0", true, true},
        {"kalvo_state.json.tmp-99999-17", true, true},
        {"kalvo_state.json.tmp-1234-1", false, false},  // a save may be writing it right now
        {"kalvo_state.json.tmp-1234", true, false},
        {"kalvo_state.json.tmp-12a4-0", true, false},
        {"kalvo_state.json.tmp-1234-0.bak", true, false},
        {"kalvo_state.json.tmp--0", true, false},
        {"other.json.tmp-1234-0", true, false},
        {"kalvo_state.json.bak", true, false},
    };
    for (const auto& c : cases) {
        write_file(folder / c.name, "{\"mode\":");
        if (c.old) fs::last_write_time(folder / c.name, old_time);
    }
    // A folder and a link of our naming are not files of ours.
    fs::create_directory(folder / "kalvo_state.json.tmp-1-1");
    fs::last_write_time(folder / "kalvo_state.json.tmp-1-1", old_time);
    fs::create_symlink(folder / "other.json.tmp-1234-0", folder / "kalvo_state.json.tmp-1-2");

    remove_stale_temporaries(path);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / "kalvo_state.json.tmp-1-1"));
    EXPECT_TRUE(fs::is_symlink(folder / "kalvo_state.json.tmp-1-2"));
    EXPECT_EQ(load_state(path), default_state());
    EXPECT_EQ(read_file(path), state_to_json(default_state()));
}

TEST(RemoveStaleTemporaries, LooksBesideALinkedTargetToo) {
    FakeApp app;
    const fs::path link = get_state_path(app);
    const fs::path target_folder = app.temp_root() / "synced";
    fs::create_directory(target_folder);
    fs::create_symlink(target_folder / "state.json", link);
    save_state(link, default_state());  // creates the target the link names
    ASSERT_TRUE(fs::is_symlink(link));
    const auto old_time = fs::file_time_type::clock::now() - STALE_TEMPORARY_AGE - std::chrono::seconds(5);
    for (const fs::path& stray : {target_folder / "state.json.tmp-7-0", link.parent_path() / "kalvo_state.json.tmp-7-0"}) {
        write_file(stray, "{");
        fs::last_write_time(stray, old_time);
    }
    remove_stale_temporaries(link);
    EXPECT_EQ(names_in(target_folder), std::vector<std::string>{"state.json"});
    EXPECT_EQ(names_in(link.parent_path()), std::vector<std::string>{"kalvo_state.json"});
}

} // namespace
} // namespace kalvo
