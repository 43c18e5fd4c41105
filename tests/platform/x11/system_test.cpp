// The X11 back end of autostart and address opening, driven through "update_settings"
// and "open_url" where the commands decide whether it runs at all.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "commands/command_helpers.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace kalvo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Runs a program to its end with some variables added to our environment; its standard
// output goes to `output` when one is given. Gives its exit status, -1 when it did not exit.
int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
        const fs::path& output = {}) {
    std::vector<std::string> env = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);  // the first of a name wins
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for something that another process does; gives up after a generous while so a
// fault fails the test instead of hanging it.
bool wait_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(dir, ignored)) files.push_back(item.path());
    return files;
}

// desktop-file-validate accepts the entry without a single remark.
void expect_valid_entry(const fs::path& entry) {
    if (std::string(DESKTOP_FILE_VALIDATE).empty()) {
        std::cout << "desktop-file-validate is not installed: entry not validated\n";
        return;
    }
    fs::path report = entry.parent_path().parent_path() / "validate.txt";
    EXPECT_EQ(run({DESKTOP_FILE_VALIDATE, entry.string()}, {}, report), 0);
    EXPECT_EQ(testing::read_file(report), "");
}

std::string entry_text(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Kalvo PC\nExec=" + exec + "\n";
}

class Autostart : public ::testing::Test {
protected:
    TempDir home;
    fs::path config = home.path() / "config";
    ScopedEnv config_home{"XDG_CONFIG_HOME", config.string()};
    fs::path autostart_dir = config / "autostart";
    fs::path entry = autostart_dir / "kalvo-pc.desktop";
};

TEST_F(Autostart, FollowsTheSwitchOfUpdateSettings) {
    testing::FakeApp app;  // a fresh state: autostart_enabled is true
    auto settings = [&](bool on) {
        auto args = nlohmann::json{{"cooldownDurationMinutes", 60}, {"pauseDurationMinutes", 10}, {"autostartEnabled", on}};
        return testing::call(app, "update_settings", args.dump());
    };

    settings(true);  // unchanged: nothing is written
    EXPECT_FALSE(fs::exists(config));

    settings(false);  // the removal of an entry that is not there ends quietly
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(testing::current_state(app).autostart_enabled);

    settings(true);  // registers the running program, creating the folders
    EXPECT_EQ(testing::read_file(entry), entry_text("\"" + fs::read_symlink("/proc/self/exe").string() + "\""));
    EXPECT_EQ(files_in(autostart_dir), std::vector<fs::path>{entry}) << "no temporary file stays behind";
    expect_valid_entry(entry);
    EXPECT_TRUE(std::get<AppState>(state_from_json(*testing::read_file(app.state_file()))).autostart_enabled);

    std::ofstream(entry) << "left alone";
    settings(true);  // unchanged: the entry is not touched
    EXPECT_EQ(testing::read_file(entry), "left alone");

    settings(false);
    EXPECT_FALSE(fs::exists(entry));

    std::ofstream(entry) << "left alone";
    settings(false);  // unchanged: nothing is removed
    EXPECT_EQ(testing::read_file(entry), "left alone");
}

// A copy of the probe program in a folder whose name needs every kind of quoting.
fs::path place_probe(const fs::path& parent, const std::string& folder) {
    fs::path dir = parent / folder;
    fs::create_directories(dir);
    fs::path probe = dir / "kalvo probe";
    fs::copy_file(AUTOSTART_PROBE, probe);
    return probe;
}

TEST_F(Autostart, QuotesAProgramPathByTheDesktopEntryRules) {
    fs::path probe = place_probe(home.path(), "odd \"q\" `b` $HOME \\ 100% it's\tx");
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string()};

    ASSERT_EQ(run({probe.string(), "on"}, env), 0);
    // In the file a backslash is doubled twice: once by the quoting, once by the
    // string-value escapes read before it; a percent sign is doubled to stay literal.
    EXPECT_EQ(testing::read_file(entry),
              entry_text("\"" + home.path().string() + R"(/odd \\"q\\" \\`b\\` \\$HOME \\\\ 100%% it's\tx/kalvo probe")"));
    expect_valid_entry(entry);

    ASSERT_EQ(run({probe.string(), "off"}, env), 0);
    EXPECT_FALSE(fs::exists(entry));
}

// The entry, read back by GLib as a session would read it, starts the very program that
// wrote it. (GLib looks up the program before it undoes "%%", so this path has no "%".)
TEST_F(Autostart, EntryStartsTheRegisteredProgram) {
    if (std::string(GIO).empty()) GTEST_SKIP() << "gio is not installed";
    fs::path probe = place_probe(home.path(), "odd \"q\" `b` $HOME \\ it's\tx");
    fs::path record = home.path() / "started-as";
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string(), "KALVO_PROBE_RECORD=" + record.string()};

    ASSERT_EQ(run({probe.string(), "on"}, env), 0);
    ASSERT_EQ(run({GIO, "launch", entry.string()}, env), 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
    EXPECT_EQ(testing::read_file(record), probe.string());
}

TEST(OpenUrl, StartsXdgOpenWithTheAddressAsItsOneArgumentForWebAddressesOnly) {
    TempDir temp;
    fs::path bin = temp.path() / "bin";
    fs::path records = temp.path() / "records";
    fs::create_directories(bin);
    fs::create_directories(records);
    // Each start leaves a file named by its process id holding its arguments, NUL-ended.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                    << "dir='" << records.string() << "'\n"
                                    << "printf '%s\\0' \"$@\" > \"$dir/$$.tmp\"\n"
                                    << "mv \"$dir/$$.tmp\" \"$dir/$$\"\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    testing::FakeApp app;

    for (const char* ignored : {"", "file:///etc/passwd", "ftp://example.com", "mailto:a@example.com",
                                "javascript:alert(1)", " http://example.com", "http:/example.com", "https:",
                                "--help", "example.com"}) {
        auto reply = testing::call(app, "open_url", nlohmann::json{{"url", ignored}}.dump());
        EXPECT_EQ(reply.resolved, "null") << ignored;
    }
    const std::set<std::string> addresses = {
        "HTTPS://example.com/a b?q=1&r='x'\"y\"$(id)`id`;|*\\",
        "http://example.com/",
    };
    for (const auto& address : addresses) {
        auto reply = testing::call(app, "open_url", nlohmann::json{{"url", address}}.dump());
        EXPECT_EQ(reply.resolved, "null");
    }

    auto finished = [&] {
        auto files = files_in(records);
        return files.size() >= addresses.size() &&
               std::none_of(files.begin(), files.end(), [](const fs::path& f) { return f.extension() == ".tmp"; });
    };
    ASSERT_TRUE(wait_until(finished));
    std::set<std::string> opened;
    for (const auto& file : files_in(records)) {
        std::string args = *testing::read_file(file);
        ASSERT_TRUE(args.ends_with('\0'));
        args.pop_back();
        EXPECT_EQ(args.find('\0'), std::string::npos) << "more than one argument: " << args;
        opened.insert(args);
        // Not awaited by the caller, yet reaped: the process vanishes, no zombie stays.
        fs::path process = fs::path("/proc") / file.filename();
        EXPECT_TRUE(wait_until([&] { return !fs::exists(process); })) << process;
    }
    EXPECT_EQ(opened, addresses) << "only the web addresses started xdg-open";
}

} // namespace
} // namespace kalvo
