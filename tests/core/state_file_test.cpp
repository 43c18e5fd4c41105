#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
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
#include <cstdlib>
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

constexpr uid_t NOBODY = 65534;
constexpr int SKIPPED = 77;

// Runs `body` in a child process with mounts of its own, which end with it; SKIPPED when the
// system gives this process no mount namespace of its own (not root, or in a container that
// forbids it).
int run_with_own_mounts(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(SKIPPED);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Takes the user nobody's rights for the rest of the process; false when it cannot.
bool become_nobody() { return ::geteuid() != 0 || (::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0); }

AppState with_rules(std::uint32_t count, std::uint32_t blocks) {
    AppState state = default_state();
    state.block_count = blocks;
    state.rules.clear();
    for (std::uint32_t i = 0; i < count; ++i) state.rules.push_back(Rule{"site" + std::to_string(i) + ".example/reels", true});
    return state;
}

// A container that mounts the one state file: no rename can replace a mount point, so the
// save writes the file itself, shorter or longer than before.
TEST(SaveState, WritesAStateFileThatIsAMountPointInPlace) {
    const struct {
        const char* what;
        AppState old_state;
        AppState new_state;
    } cases[] = {
        {"longer", with_rules(3, 1), with_rules(40, 2)},
        {"shorter", with_rules(40, 1), with_rules(3, 2)},
    };
    for (const auto& c : cases) {
        FakeApp app;
        const fs::path path = get_state_path(app);
        const fs::path mounted = app.temp_root() / "host-state.json";
        write_file(mounted, state_to_json(c.old_state));
        write_file(path, "");
        const int status = run_with_own_mounts([&] {
            if (::mount(mounted.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return SKIPPED;
            save_state(path, c.new_state);
            return read_file(path) == state_to_json(c.new_state) ? 0 : 1;
        });
        if (status == SKIPPED) GTEST_SKIP() << "needs a mount namespace of its own (root)";
        EXPECT_EQ(status, 0) << c.what << ": the mounted file did not take the save";
        EXPECT_EQ(read_file(mounted), state_to_json(c.new_state)) << c.what;
        EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"kalvo_state.json"}) << c.what;
    }
}

// A link is followed only when its owner is the saving user or root, or owns what it points
// to: another user's link must not steer a save (or the sweep of stale temporary files) onto
// a file that is not theirs.
TEST(SaveState, FollowsALinkOnlyWhenItsOwnerMayPointThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of other users need root";
    const uid_t daemon_user = 1;
    const struct {
        const char* what;
        bool saved_by_nobody;
        uid_t link_owner;
        std::optional<uid_t> target_owner;  // nothing: the target does not exist
        bool followed;
    } cases[] = {
        {"root saves through nobody's link to root's file", false, NOBODY, 0, false},
        {"root saves through nobody's link to a missing file", false, NOBODY, std::nullopt, false},
        {"root saves through nobody's link to nobody's file", false, NOBODY, NOBODY, true},
        {"root saves through its own link to nobody's file", false, 0, NOBODY, true},
        {"nobody saves through root's link to nobody's file", true, 0, NOBODY, true},
        {"nobody saves through its own link to a missing file", true, NOBODY, std::nullopt, true},
        {"nobody saves through daemon's link to nobody's file", true, daemon_user, NOBODY, false},
        {"nobody saves through daemon's link to daemon's file", true, daemon_user, daemon_user, true},
    };
    const auto stale = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const auto& c : cases) {
        FakeApp app;
        const fs::path link = get_state_path(app);
        const fs::path folder = link.parent_path();
        const fs::path elsewhere = app.temp_root() / "elsewhere";
        const fs::path target = elsewhere / "target.json";
        const fs::path left_temporary = elsewhere / "target.json.kalvo-save-4242-0";
        ASSERT_EQ(::chmod(app.temp_root().c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
        fs::create_directory(elsewhere);
        ASSERT_EQ(::chmod(elsewhere.c_str(), 01777), 0);
        if (c.target_owner) {
            write_file(target, "a file of its owner's");
            ASSERT_EQ(::chown(target.c_str(), *c.target_owner, *c.target_owner), 0);
            ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
        }
        write_file(left_temporary, "{\"mode\":");
        ASSERT_EQ(::chown(left_temporary.c_str(), c.target_owner.value_or(NOBODY), c.target_owner.value_or(NOBODY)), 0);
        fs::last_write_time(left_temporary, stale);
        fs::create_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

        const auto save = [&] {
            remove_stale_temporaries(link);
            save_state(link, default_state());
            return 0;
        };
        ASSERT_EQ(c.saved_by_nobody ? run_unprivileged(save) : save(), 0) << c.what;
        EXPECT_TRUE(fs::is_symlink(link)) << c.what;
        if (c.followed) {
            EXPECT_EQ(read_file(target), state_to_json(default_state())) << c.what;
        } else if (c.target_owner) {
            EXPECT_EQ(read_file(target), "a file of its owner's") << c.what;
        } else {
            EXPECT_FALSE(fs::exists(target)) << c.what;
        }
        // The sweep also leaves alone what another user's save left there.
        const bool saver_owns_it = !c.saved_by_nobody || c.target_owner.value_or(NOBODY) == NOBODY;
        EXPECT_EQ(fs::exists(left_temporary), !(c.followed && saver_owns_it)) << c.what << ": the sweep beside the target";
    }
}

// A record that does not load is kept aside once before the first save replaces it, and the
// next failed load's record replaces the one kept before.
TEST(SaveState, KeepsARecordThatDidNotLoadAsideOnce) {
    const std::string record = state_to_json(with_rules(2, 5));
    const struct {
        const char* what;
        std::string text;
        mode_t mode;
        bool kept;
    } cases[] = {
        {"a record cut by a crash", record.substr(0, record.size() / 2), 0600, true},
        {"a record of another version", R"({"mode":"focus_shield","version":2})", 0600, true},
        {"a record the process may write but not read", record, 0200, true},
        {"a record that loads", record, 0600, false},
        {"an empty file", "", 0600, false},
    };
    AppState first = default_state();
    first.block_count = 1;
    AppState second = default_state();
    second.block_count = 2;
    for (const auto& c : cases) {
        FakeApp app;
        const fs::path path = get_state_path(app);
        const fs::path kept = fs::path(path).concat(".unreadable");
        if (::geteuid() == 0) {
            ASSERT_EQ(::chmod(app.temp_root().c_str(), 0755), 0);
            ASSERT_EQ(::chown(path.parent_path().c_str(), NOBODY, NOBODY), 0);
        }
        write_file(kept, "kept from an earlier start");
        write_file(path, c.text);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
        }

        // Load and saves in one process, as at a start; as nobody, whom a 0200 file keeps out.
        const int status = run_unprivileged([&] {
            const bool loaded = load_state(path) != default_state();
            save_state(path, first);
            save_state(path, second);
            return loaded ? 10 : 0;
        });
        EXPECT_EQ(status, c.kept || c.text.empty() ? 0 : 10) << c.what;
        EXPECT_EQ(read_file(path), state_to_json(second)) << c.what;
        EXPECT_EQ(read_file(kept), c.kept ? c.text : "kept from an earlier start") << c.what;
        if (c.kept) {
            EXPECT_EQ(mode_of(kept), c.mode) << c.what;
        }
    }
}

// The sweep removes only what a save of this process's user left: a file of a save's name
// that it cannot even open is somebody else's.
TEST(RemoveStaleTemporaries, KeepsATemporaryNamedFileItCannotOpen) {
    FakeApp app;
    const fs::path path = get_state_path(app);
    const fs::path folder = path.parent_path();
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(app.temp_root().c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), NOBODY, NOBODY), 0);
    }
    const auto stale = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    const struct {
        const char* name;
        mode_t mode;
        bool removed;
    } cases[] = {
        {"kalvo_state.json.kalvo-save-4242-0", 0600, true},
        {"kalvo_state.json.kalvo-save-4242-1", 0000, false},
        {"kalvo_state.json.kalvo-save-4242-2", 0200, false},
    };
    for (const auto& c : cases) {
        write_file(folder / c.name, "{\"mode\":");
        ASSERT_EQ(::chmod((folder / c.name).c_str(), c.mode), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((folder / c.name).c_str(), NOBODY, NOBODY), 0);
        }
        fs::last_write_time(folder / c.name, stale);
    }
    ASSERT_EQ(run_unprivileged([&] {
                  remove_stale_temporaries(path);
                  return 0;
              }),
              0);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
}

// Written in place (the folder takes no new file), an old file of any size is cut to the
// new record's length, also one too large to load.
TEST(SaveState, CutsAnOldFileOfAnySizeToTheNewLength) {
    const struct {
        const char* what;
        std::uintmax_t old_size;
    } cases[] = {
        {"at the size limit", MAX_STATE_FILE_BYTES},
        {"just over the size limit", MAX_STATE_FILE_BYTES + 1},
        {"twice the size limit", 2 * MAX_STATE_FILE_BYTES},
    };
    const AppState state = with_rules(3, 9);
    for (const auto& c : cases) {
        FakeApp app;
        const fs::path path = get_state_path(app);
        const fs::path folder = path.parent_path();
        write_file(path, "{}");
        fs::resize_file(path, c.old_size);  // sparse: no room taken on the disk
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(app.temp_root().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        ASSERT_EQ(run_unprivileged([&] {
                      if (::access(folder.c_str(), W_OK) == 0) return 3;
                      save_state(path, state);
                      return 0;
                  }),
                  0)
            << c.what;
        EXPECT_EQ(fs::file_size(path), state_to_json(state).size()) << c.what;
        EXPECT_EQ(load_state(path), state) << c.what;
    }
}

// On a file system that cannot allocate ahead (ext2), a longer record written in place takes
// its room first by lengthening the old record with blanks: a full disk leaves the old record
// as it was, and with room the new one is written whole.
TEST(SaveState, InPlaceOnAFileSystemWithoutAllocationAheadAFullDiskKeepsTheOldRecord) {
    const AppState old_state = with_rules(107, 1);
    const AppState new_state = with_rules(207, 2);
    const struct {
        const char* what;
        bool full;
    } cases[] = {
        {"a full disk", true},
        {"a disk with room", false},
    };
    for (const auto& c : cases) {
        FakeApp app;
        const fs::path image = app.temp_root() / "ext2.img";
        const fs::path disk = app.temp_root() / "disk";
        fs::create_directory(disk);
        const fs::path folder = disk / "com.tavrine.kalvo";
        const fs::path path = folder / "kalvo_state.json";
        const std::string make = "truncate -s 1M '" + image.string() + "' && mkfs.ext2 -q -F -m 0 '" + image.string() +
                                 "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.ext2 is missing";
        ASSERT_EQ(::chmod(app.temp_root().c_str(), 0755), 0);

        const int status = run_with_own_mounts([&] {
            const std::string mount = "mount -o loop '" + image.string() + "' '" + disk.string() + "' 2>/dev/null";
            if (std::system(mount.c_str()) != 0) return SKIPPED;
            if (::mkdir(folder.c_str(), 0755) != 0) return 4;
            write_file(path, state_to_json(old_state));
            if (::chown(folder.c_str(), NOBODY, NOBODY) != 0 || ::chown(path.c_str(), NOBODY, NOBODY) != 0) return 4;
            if (!become_nobody()) return 5;
            if (c.full) {
                // Every free block taken; the state file's own blocks stay as they are.
                const int filler = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
                const std::string block(4096, 'x');
                while (::write(filler, block.data(), block.size()) > 0) {
                }
                ::close(filler);
            }
            ::chmod(folder.c_str(), 0555);  // no new file: the save writes in place
            save_state(path, new_state);
            const std::string expected = state_to_json(c.full ? old_state : new_state);
            const std::string found = read_file(path);
            if (found != expected) {
                std::fprintf(stderr, "%s: %zu bytes, loads with %zu rules and count %u\n", c.what, found.size(),
                             load_state(path).rules.size(), load_state(path).block_count);
                return 1;
            }
            return 0;
        });
        if (status == SKIPPED) GTEST_SKIP() << "cannot mount an ext2 image here";
        EXPECT_EQ(status, 0) << c.what;
    }
}

} // namespace
} // namespace kalvo
