// Autostart through an XDG autostart entry, and web addresses handed to xdg-open.

#include "platform/system.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kalvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* AUTOSTART_FILE_NAME = "kalvo-pc.desktop";

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart. A relative XDG_CONFIG_HOME is
// invalid by the base-directory rules and ignored.
std::optional<fs::path> autostart_dir() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        return fs::path(config) / "autostart";
    if (auto home = home_dir()) return *home / ".config" / "autostart";
    return std::nullopt;
}

// Missing folders are made private (0700), as the base-directory rules ask.
void create_private_dirs(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// One argument of an Exec key: quoted whole, with `"`, `` ` ``, `$` and `\` escaped by a
// backslash and `%` doubled so that no field code is seen; then the string-value
// escapes that a desktop file applies before the quoting (hence `\` ends up as four).
std::string exec_argument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += c;
        }
    }
    return value;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Temporary file beside the target, then rename: a reader never sees half an entry.
void write_file_atomically(const fs::path& target, const std::string& text) {
    std::string temp = target.string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

std::optional<std::string> program_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path.string();
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

} // namespace

void set_autostart(bool enabled) {
    auto dir = autostart_dir();
    if (!dir) return;
    const fs::path entry = *dir / AUTOSTART_FILE_NAME;
    if (!enabled) {
        ::unlink(entry.c_str());  // a missing entry is already the wanted outcome
        return;
    }
    auto program = program_path();
    if (!program) return;
    create_private_dirs(*dir);
    write_file_atomically(entry, "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Kalvo PC\n"
                                 "Exec=" + exec_argument(*program) + "\n");
}

void open_url(std::string_view url) {
    if (!starts_with_no_case(url, "http://") && !starts_with_no_case(url, "https://")) return;
    // An argument cannot hold a NUL byte; cutting the address there would open another one.
    if (url.find('\0') != std::string_view::npos) return;

    std::string program = "xdg-open";
    std::string address(url);
    char* argv[] = {program.data(), address.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The browser that xdg-open may start must not keep our sockets or files open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // Signals this process blocks or ignores (SIGPIPE, say) are none of the browser's business.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int started = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return;

    // Not awaited here; a detached waiter reaps the child so that no zombie stays.
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until the program ends.
    }
}

} // namespace kalvo::platform
