// One copy at a time: an advisory lock on a file in the data folder, and the running copy's
// window raised through the X server.

#include "platform/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <optional>
#include <string>
#include <thread>

#include "platform/x11/desktop_x11.hpp"

namespace kalvo::platform {

namespace {

namespace fs = std::filesystem;

// Holds the running copy's process id. The lock on it goes with the process's last
// descriptor, so a copy that crashed or was killed leaves a file that locks nothing.
constexpr std::string_view LOCK_FILE_NAME = "kalvo-pc.lock";

// How long a second start waits for the running copy, which may still be starting, to show
// its window.
constexpr std::chrono::seconds SHOW_WAIT{5};
constexpr std::chrono::milliseconds SHOW_RETRY{100};

std::optional<std::uint32_t> running_copy_pid(const fs::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char digits[16];
    ssize_t got;
    do got = ::pread(fd, digits, sizeof digits, 0);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    std::uint32_t pid = 0;
    if (got <= 0 || std::from_chars(digits, digits + got, pid).ec != std::errc() || pid == 0) return std::nullopt;
    return pid;
}

} // namespace

bool claim_only_copy(const fs::path& data_folder) {
    // Not inherited by the programs this one starts (PowerShell, xdg-open, a browser), which
    // would otherwise keep the claim after this copy has ended.
    const fs::path lock_file = data_folder / LOCK_FILE_NAME;
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    int locked;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const bool held_elsewhere = errno == EWOULDBLOCK;
        ::close(fd);
        return !held_elsewhere;
    }
    // The descriptor stays open, and the lock held, until the process ends.
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return true;
}

void show_running_copy(const fs::path& data_folder, std::string_view title) {
    const auto deadline = std::chrono::steady_clock::now() + SHOW_WAIT;
    do {
        // The running copy writes its id just after it takes the lock, and shows its window
        // once its setup has run.
        if (const auto pid = running_copy_pid(data_folder / LOCK_FILE_NAME); pid && activate_window_of(*pid, title))
            return;
        std::this_thread::sleep_for(SHOW_RETRY);
    } while (std::chrono::steady_clock::now() < deadline);
}

} // namespace kalvo::platform
