#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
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
    write_file(fs::path(path).concat(".kalvo-save-1-0"), "{\"mode\":");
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

// A state file that this process may not write is left as it is, owner and all: nothing
// persists. One that it may write, but whose owner a new file could not take, is written
// in place. The user's own data folder takes new files from the user in every case.
TEST(SaveState, RespectsWhoMayWriteTheFile) {
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();
    const gid_t group = root ? 65534 : ::getegid();
    AppState old_state = default_state();
    old_state.block_count = 1;
    AppState new_state = default_state();
    new_state.block_count = 2;
    const struct {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool written;
    } cases[] = {
        {"root's file at 0644", 0, 0, 0644, false},
        {"the user's own file at 0464", user, group, 0464, false},
        {"the user's own file at 0444", user, group, 0444, false},
        {"root's file at 0666", 0, 0, 0666, true},
        {"the user's own file at 0640", user, group, 0640, true},
    };
    for (const auto& c : cases) {
        if (c.owner == 0 && !root) continue;  // only root can make root's file
        FakeApp app;
        const fs::path path = get_state_path(app);
        const fs::path folder = path.parent_path();
        if (root) {
            ASSERT_EQ(::chmod(app.temp_root().c_str(), 0755), 0);
            ASSERT_EQ(::chown(folder.c_str(), user, group), 0);
        }
        write_file(path, state_to_json(old_state));
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

        EXPECT_EQ(run_unprivileged([&] {
                      save_state(path, new_state);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(read_file(path), state_to_json(c.written ? new_state : old_state)) << c.what;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.owner) << c.what;
        EXPECT_EQ(info.st_gid, c.group) << c.what;
        EXPECT_EQ(info.st_mode & 07777, c.mode) << c.what;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"kalvo_state.json"}) << c.what;
    }
}

#ifdef __x86_64__
// Ends the calling process, as a kill would, the moment it makes system call `number`, so
// that the call itself never happens.
void die_at_system_call(long number) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(91);
}
#endif

// When the folder takes no new file, the state file is written in place. A save killed at
// any step of that leaves a file that loads, with the old record or the new one, whether the
// new text is shorter, as long or longer.
TEST(SaveState, AnInPlaceWriteCutAtAnyStepLeavesTheOldRecordOrTheNew) {
#ifndef __x86_64__
    GTEST_SKIP() << "the cut is made with an x86-64 seccomp filter";
#else
    AppState small = default_state();
    small.block_count = 1;
    AppState same_size = small;
    same_size.block_count = 2;
    AppState large = small;
    large.block_count = 3;
    large.rules.resize(12, Rule{"example.com/reels", true});
    const struct {
        const char* what;
        const AppState& old_state;
        const AppState& new_state;
    } changes[] = {
        {"shorter", large, small},
        {"as long", small, same_size},
        {"longer", small, large},
    };
    const struct {
        const char* what;
        long call;  // the system call at which the save dies; 0: it does not
    } cuts[] = {
        {"before anything is written", SYS_pwrite64},
        {"after the text, before the file is cut to length", SYS_ftruncate},
        {"never", 0},
    };
    for (const auto& change : changes) {
        for (const auto& cut : cuts) {
            const std::string what = std::string(change.what) + ", cut " + cut.what;
            FakeApp app;
            const fs::path path = get_state_path(app);
            const fs::path folder = path.parent_path();
            write_file(path, state_to_json(change.old_state));
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            ASSERT_EQ(::chmod(app.temp_root().c_str(), 0755), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
            const int status = run_unprivileged([&] {
                if (::access(folder.c_str(), W_OK) == 0) return 3;
                if (cut.call != 0) die_at_system_call(cut.call);
                save_state(path, change.new_state);
                return 0;
            });
            // A text that needs no cutting to length finishes without that call.
            ASSERT_TRUE(status == 0 || (status == 99 && cut.call != 0)) << what << ": " << status;
            const AppState loaded = load_state(path);
            EXPECT_TRUE(loaded == change.old_state || loaded == change.new_state) << what << ": " << read_file(path);
            if (cut.call == SYS_pwrite64) {
                EXPECT_EQ(loaded, change.old_state) << what;
            }
            if (cut.call == SYS_ftruncate) {
                EXPECT_EQ(loaded, change.new_state) << what;
            }
            if (status == 0) {
                EXPECT_EQ(read_file(path), state_to_json(change.new_state)) << what;
            }
            EXPECT_EQ(names_in(folder), std::vector<std::string>{"kalvo_state.json"}) << what;
        }
    }
#endif
}

TEST(RemoveStaleTemporaries, RemovesOnlyOldTemporaryFilesOfTheStateFile) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    const fs::path folder = path.parent_path();
    save_state(path, default_state());
    const auto old_time = fs::file_time_type::clock::now() - STALE_TEMPORARY_AGE - std::chrono::seconds(5);
    const std::string full = state_to_json(default_state());
    const struct {
        std::string name;
        std::string content;
        bool old;
        bool removed;
    } cases[] = {
        // What a killed save leaves: nothing written yet, part of the record, all of it.
        {"kalvo_state.json.kalvo-save-1234-0", "", true, true},
        {"kalvo_state.json.kalvo-save-99999-17", "{\"mode\":\"focus", true, true},
        {"kalvo_state.json.kalvo-save-1234-2", full, true, true},
        {"kalvo_state.json.kalvo-save-1234-1", "{\"mode\":", false, false},  // a save may be writing it right now
        // Not what a save writes, whatever the name says.
        {"kalvo_state.json.kalvo-save-1234-3", "my notes", true, false},
        {"kalvo_state.json.kalvo-save-1234-4", "{\"mode\" :", true, false},
        // Not a name a save gives.
        {"kalvo_state.json.tmp-1234-0", "{\"mode\":", true, false},
        {"kalvo_state.json.kalvo-save-1234", "{\"mode\":", true, false},
        {"kalvo_state.json.kalvo-save-12a4-0", "{\"mode\":", true, false},
        {"kalvo_state.json.kalvo-save-1234-0.bak", "{\"mode\":", true, false},
        {"kalvo_state.json.kalvo-save--0", "{\"mode\":", true, false},
        {"other.json.kalvo-save-1234-0", "{\"mode\":", true, false},
        {"kalvo_state.json.bak", "{\"mode\":", true, false},
    };
    for (const auto& c : cases) {
        write_file(folder / c.name, c.content);
        if (c.old) fs::last_write_time(folder / c.name, old_time);
    }
    // A folder, a link and a file with a second name, of our naming, are not files of ours.
    fs::create_directory(folder / "kalvo_state.json.kalvo-save-1-1");
    fs::last_write_time(folder / "kalvo_state.json.kalvo-save-1-1", old_time);
    fs::create_symlink(folder / "other.json.kalvo-save-1234-0", folder / "kalvo_state.json.kalvo-save-1-2");
    write_file(app.temp_root() / "kept.json", "{\"mode\":");
    fs::create_hard_link(app.temp_root() / "kept.json", folder / "kalvo_state.json.kalvo-save-1-3");
    fs::last_write_time(folder / "kalvo_state.json.kalvo-save-1-3", old_time);

    remove_stale_temporaries(path);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / "kalvo_state.json.kalvo-save-1-1"));
    EXPECT_TRUE(fs::is_symlink(folder / "kalvo_state.json.kalvo-save-1-2"));
    EXPECT_TRUE(fs::exists(folder / "kalvo_state.json.kalvo-save-1-3"));
    EXPECT_EQ(load_state(path), default_state());
    EXPECT_EQ(read_file(path), state_to_json(default_state()));
}

TEST(RemoveStaleTemporaries, LooksBesideALinkedTargetOnlyForItsOwnFiles) {
    // The state file is a link to a user's file among their documents: only what a killed
    // save left there goes, never the user's own files, whatever their names.
    FakeApp app;
    const fs::path link = get_state_path(app);
    const fs::path docs = app.temp_root() / "docs";
    fs::create_directory(docs);
    write_file(docs / "notes.txt", "my notes");
    fs::create_symlink("../docs/notes.txt", link);
    const auto ten_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    const struct {
        fs::path file;
        std::string content;
        bool removed;
    } cases[] = {
        {docs / "notes.txt.tmp-4242-7", "draft", false},
        {docs / "notes.txt.tmp-4242-8", "{\"mode\":", false},
        {docs / "notes.txt.kalvo-save-4242-7", "draft", false},
        {docs / "notes.txt.kalvo-save-4242-9", "{\"mode\":\"pause\"", true},
        {link.parent_path() / "kalvo_state.json.kalvo-save-7-0", "{", true},
    };
    for (const auto& c : cases) {
        write_file(c.file, c.content);
        fs::last_write_time(c.file, ten_minutes_ago);
    }
    remove_stale_temporaries(link);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), !c.removed) << c.file;
    EXPECT_EQ(read_file(docs / "notes.txt"), "my notes");
    EXPECT_TRUE(fs::is_symlink(link));
}

} // namespace
} // namespace kalvo
