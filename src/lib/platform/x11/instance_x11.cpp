// One copy at a time: advisory locks on the data folder and a file in it, and the running
// copy's window raised through the X server.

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

enum class Lock { taken, held_elsewhere, not_had };

// An exclusive lock on `fd` (which may be -1: nothing to lock), without waiting.
Lock take_lock(int fd) {
    if (fd < 0) return Lock::not_had;
    int locked;
    do locked = ::flock(fd, LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked == 0) return Lock::taken;
    return errno == EWOULDBLOCK ? Lock::held_elsewhere : Lock::not_had;
}

} // namespace

bool claim_only_copy(const fs::path& data_folder) {
    // The claim is two locks, taken in this order. First the data folder itself, which copies
    // of this version lock even where the lock file cannot be had (a read-only folder without
    // it, a link in its place), so that they meet there however they fare with the file.
    // Then the lock file, where older copies, which lock only the file, meet this one. A lock
    // needs no write access: a lock file this copy may not write (or a directory in its place)
    // is locked through a read-only descriptor, and only the id goes unwritten.
    // Neither descriptor is inherited by the programs this one starts (PowerShell, xdg-open, a
    // browser), which would otherwise keep the claim after this copy has ended.
    const auto drop = [](int fd) {
        if (fd >= 0) ::close(fd);
    };
    const int folder = ::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Lock folder_lock = take_lock(folder);
    if (folder_lock == Lock::held_elsewhere) {
        drop(folder);
        return false;
    }
    const fs::path lock_file = data_folder / LOCK_FILE_NAME;
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    const bool writable = fd >= 0;
    if (!writable) fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const Lock file_lock = take_lock(fd);
    if (file_lock == Lock::held_elsewhere) {
        drop(folder);
        drop(fd);
        return false;
    }
    // The descriptors that hold a lock stay open, and their locks held, until the process
    // ends. Without any lock this copy runs unclaimed.
    if (folder_lock != Lock::taken) drop(folder);
    if (file_lock != Lock::taken) {
        drop(fd);
    } else if (writable) {
        const std::string pid = std::to_string(::getpid());
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    }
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
