#include "core/state_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/fatal.hpp"
#include "core/json.hpp"
#include "core/utf.hpp"

namespace fs = std::filesystem;

namespace kalvo {

namespace {

// Creates the data folder itself private to the user; missing parents get the usual mode.
void create_data_folder(const fs::path& folder) {
    std::error_code ignored;
#ifdef _WIN32
    fs::create_directories(folder, ignored);
#else
    if (fs::exists(folder, ignored)) return;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ignored);
    // Set exactly, whatever the umask: the folder holds the active window's title.
    if (::mkdir(folder.c_str(), 0700) == 0) ::chmod(folder.c_str(), 0700);
#endif
}

} // namespace

fs::path state_folder(std::optional<fs::path> app_data) {
    fs::path folder;
    if (app_data) {
        folder = std::move(*app_data);
    } else {
        std::error_code error;
        folder = fs::current_path(error);
        if (error) fatal("neither the application data folder nor the current directory can be determined: " +
                         error.message());
    }
    create_data_folder(folder);
    return folder;
}

fs::path get_state_path(AppHandle& app) { return state_folder(app.app_data_dir()) / STATE_FILE_NAME; }

namespace {

constexpr std::string_view TEMP_MARK = ".kalvo-save-";
// Every record's text starts so, and a save writes nothing else into its temporary file.
constexpr std::string_view RECORD_START = "{\"mode\":";

// Whether this process may not write the existing file: then it stays as it is and nothing
// persists, as when writing it in place fails. A missing file is created by the save.
bool may_not_write(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) return false;
    // A file without any write bit (on Windows, with the read-only attribute) is meant to
    // stay as it is, even for root or an administrator.
    constexpr auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if ((status.permissions() & writable) == fs::perms::none) return true;
#ifdef _WIN32
    // The file's access rights, and another process that holds it open without sharing,
    // refuse this open.
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_BINARY);
    if (fd >= 0) {
        ::_close(fd);
        return false;
    }
    return errno != ENOENT;
#else
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
#endif
}

// Whether a save may go where this link points. As the kernel's rule for links in shared
// folders: only a link of this user's or root's, or one whose owner owns what it points to as
// well. A link that another user planted must not steer a save run by root (through sudo
// keeping HOME, say) onto a file of root's elsewhere.
bool may_follow(const fs::path& link) {
#ifdef _WIN32
    (void)link;
    return true;
#else
    struct stat link_info {};
    if (::lstat(link.c_str(), &link_info) != 0) return false;
    if (link_info.st_uid == ::geteuid() || link_info.st_uid == 0) return true;
    struct stat target {};
    return ::stat(link.c_str(), &target) == 0 && target.st_uid == link_info.st_uid;
#endif
}

// The file a save writes: a linked state file is written where the link points, as writing
// in place would do; a rename over the link itself would replace it with a plain file.
// The links are followed by hand, so that a link whose target does not exist yet creates it.
// Nothing when a link on the way may not be followed: then the file is left alone.
std::optional<fs::path> save_target(const fs::path& link_or_file) {
    fs::path path = link_or_file;
    std::error_code error;
    for (int hop = 0; hop < 40 && fs::is_symlink(path, error); ++hop) {
        if (!may_follow(path)) return std::nullopt;
        fs::path target = fs::read_symlink(path, error);
        if (error) return link_or_file;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// "<state file name>.kalvo-save-<process id>-<count>": unique among the saves of every process
// that may write this folder at once, and recognisable again at the next start.
fs::path temporary_name(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const auto process = static_cast<unsigned long>(::_getpid());
#else
    const auto process = static_cast<unsigned long>(::getpid());
#endif
    fs::path temp = path;
    temp += std::string(TEMP_MARK) + std::to_string(process) + "-" + std::to_string(counter++);
    return temp;
}

bool has_temporary_name(std::string_view name, std::string_view state_name) {
    if (!name.starts_with(state_name)) return false;
    name.remove_prefix(state_name.size());
    if (!name.starts_with(TEMP_MARK)) return false;
    name.remove_prefix(TEMP_MARK.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return false;
    const auto digits = [](std::string_view part) {
        if (part.empty() || part.size() > 20) return false;
        for (const char ch : part)
            if (ch < '0' || ch > '9') return false;
        return true;
    };
    return digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// Whether a file of a save's temporary name is one that a save left: a regular file with no
// second name that holds the start of a record and nothing else at its start. On POSIX it
// belongs to this user, unless root sweeps: a save run by root hands its file to the owner
// of the file it replaces.
bool left_by_a_save(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error)) || error) return false;
    if (fs::hard_link_count(file, error) != 1 || error) return false;
#ifndef _WIN32
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return false;
    if (info.st_uid != ::geteuid() && ::geteuid() != 0) return false;
#endif
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return false;  // what this process cannot read, it did not write
    char start[RECORD_START.size()] = {};
    in.read(start, static_cast<std::streamsize>(sizeof start));
    if (in.bad()) return false;
    const auto got = static_cast<std::size_t>(in.gcount());
    return RECORD_START.substr(0, got) == std::string_view(start, got);
}

// The new text padded with blanks to the old file's length, which the reader takes after a
// record. A file too large to load holds no record worth keeping meanwhile; it is only cut.
std::string padded_to(std::string_view text, std::uintmax_t old_size) {
    std::string padded(text);
    if (old_size > text.size() && old_size <= MAX_STATE_FILE_BYTES) padded.append(old_size - text.size(), ' ');
    return padded;
}

#ifndef _WIN32

// Errors after which the folder refuses a new file but the state file itself may still
// take the text. EBUSY: the state file is a mount point (a container that mounts the one
// file), which no rename may replace.
bool folder_refused(int error) { return error == EACCES || error == EPERM || error == EROFS || error == EBUSY; }

bool write_all(int fd, std::string_view text, std::uintmax_t offset = 0) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote =
            ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Room for a longer text, taken before anything of the old record is overwritten, so that a
// full disk fails while the file still holds the old record. Where the file system cannot
// allocate ahead (ext2, FAT), the old record is lengthened with blanks, which the reader
// takes after a record; when that fails, the blanks are cut off again.
bool reserve_room(int fd, std::uintmax_t old_size, std::size_t new_size) {
#ifdef __linux__
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(new_size)) == 0) return true;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return false;
#endif
    if (write_all(fd, std::string(new_size - old_size, ' '), old_size)) return true;
    (void)::ftruncate(fd, static_cast<off_t>(old_size));
    return false;
}

// Without a new file beside it, the text goes into the state file itself, so that a cut at
// any point leaves a file that loads: the padded text replaces the old record in one write,
// and only then is the file cut to length. The system copies a write into the file page by
// page and a killed process stops only between pages, so a record within the first page is
// in the file whole or not at all.
void write_in_place(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        const auto old_size = static_cast<std::uintmax_t>(info.st_size);
        const std::string padded = padded_to(text, old_size);
        if ((padded.size() <= old_size || reserve_room(fd, old_size, padded.size())) && write_all(fd, padded) &&
            old_size > text.size())
            (void)::ftruncate(fd, static_cast<off_t>(text.size()));
    }
    ::close(fd);
}

// The new file gets the mode, owner and group of the file it replaces; a first state file
// is readable by its user alone. False when the owner or group cannot be kept: then the new
// file may not stand in for the old one.
bool take_over_access(int fd, const struct stat* replaced) {
    if (replaced == nullptr) {
        (void)::fchmod(fd, 0600);
        return true;
    }
    struct stat made {};
    if (::fstat(fd, &made) != 0) return false;
    if ((made.st_uid != replaced->st_uid || made.st_gid != replaced->st_gid) &&
        ::fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
        return false;
    }
    (void)::fchmod(fd, replaced->st_mode & 07777);
    return true;
}

void save_text(const fs::path& path, std::string_view text) {
    struct stat replaced {};
    const bool exists = ::stat(path.c_str(), &replaced) == 0;

    int fd = -1;
    fs::path temp;
    for (unsigned attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temp = temporary_name(path);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (folder_refused(errno)) write_in_place(path, text);
        return;
    }
    if (!take_over_access(fd, exists ? &replaced : nullptr)) {
        // Another user's file that this one may write: it keeps its owner if written in place.
        ::close(fd);
        ::unlink(temp.c_str());
        write_in_place(path, text);
        return;
    }
    const bool written = write_all(fd, text);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temp.c_str());
        return;
    }
    // Write a complete copy first and rename it over the file, so a crash mid-write
    // never leaves a truncated state file behind.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        if (folder_refused(error)) write_in_place(path, text);
    }
}

#else

// As on POSIX: the padded text in one write, then the file cut to length.
void write_in_place(const fs::path& path, std::string_view text) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return;
    const std::uintmax_t old_size = fs::file_size(path, error);
    if (error) return;
    const std::string padded = padded_to(text, old_size);
    {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        if (!out) return;
        if (padded.size() > old_size) {
            // Room first, as blanks after the old record, so that a full disk leaves it whole.
            out.seekp(static_cast<std::streamoff>(old_size));
            const std::string blanks(padded.size() - old_size, ' ');
            out.write(blanks.data(), static_cast<std::streamsize>(blanks.size()));
            out.flush();
            if (out.fail()) {
                out.close();
                fs::resize_file(path, old_size, error);
                return;
            }
            out.seekp(0);
        }
        out.write(padded.data(), static_cast<std::streamsize>(padded.size()));
        out.close();
        if (out.fail()) return;
    }
    if (old_size > text.size()) fs::resize_file(path, text.size(), error);
}

void save_text(const fs::path& path, std::string_view text) {
    const fs::path temp = temporary_name(path);
    bool created = false;
    bool written = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        created = static_cast<bool>(out);
        if (created) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.close();
            written = !out.fail();
        }
    }
    std::error_code error;
    if (!created) {
        // No new file in the folder: write the state file itself if it takes the text.
        write_in_place(path, text);
        return;
    }
    if (written) fs::rename(temp, path, error);
    if (!written || error) fs::remove(temp, error);
    if (written && error == std::errc::permission_denied) write_in_place(path, text);
}

#endif

// State files whose record did not load, each kept aside by the first save that follows.
std::mutex unloaded_mutex;
std::set<fs::path> unloaded_files;

void note_unloaded(const fs::path& path, bool unloaded) {
    const std::lock_guard lock(unloaded_mutex);
    if (unloaded) {
        unloaded_files.insert(path);
    } else {
        unloaded_files.erase(path);
    }
}

bool take_unloaded(const fs::path& path) {
    const std::lock_guard lock(unloaded_mutex);
    return unloaded_files.erase(path) != 0;
}

// A copy of what can be read of `file`; an earlier copy is replaced, and a link in its place
// is not followed.
void copy_aside(const fs::path& file, const fs::path& kept) {
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return;
#ifdef _WIN32
    std::ofstream(kept, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
#else
    const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)write_all(fd, bytes);
    ::close(fd);
#endif
}

// The record that did not load, moved aside whole (mode and all) before the first save
// replaces it, so that the user can still recover it. Where it cannot move (a mount point),
// what can be read of it is copied.
void keep_unloaded(const fs::path& file) {
    fs::path kept = file;
    kept += UNREADABLE_SUFFIX;
    std::error_code error;
    fs::rename(file, kept, error);
    if (error) copy_aside(file, kept);
}

} // namespace

void save_state(const fs::path& link_or_file, const AppState& state) {
    const std::string text = state_to_json(state);
    const std::optional<fs::path> path = save_target(link_or_file);
    if (!path || may_not_write(*path)) return;
    if (take_unloaded(link_or_file)) keep_unloaded(*path);
    save_text(*path, text);
}

void remove_stale_temporaries(const fs::path& state_path) {
    const auto now = fs::file_time_type::clock::now();
    const auto sweep = [&](const fs::path& file) {
        const std::string name = file.filename().string();
        std::error_code error;
        for (fs::directory_iterator it(file.parent_path(), error), end; !error && it != end; it.increment(error)) {
            const fs::path& entry = it->path();
            if (!has_temporary_name(entry.filename().string(), name)) continue;
            // A save in progress, here or in a second copy of the program, has just
            // written its file; only one left untouched for a while is stale.
            std::error_code ignored;
            const auto written = fs::last_write_time(entry, ignored);
            if (ignored || now - written < STALE_TEMPORARY_AGE) continue;
            // The folder may be the user's own, beside a linked state file's target.
            if (left_by_a_save(entry)) fs::remove(entry, ignored);
        }
    };
    sweep(state_path);
    // Saves through a linked state file write their temporary files beside its target, when
    // they may follow the link at all.
    const std::optional<fs::path> target = save_target(state_path);
    if (target && *target != state_path) sweep(*target);
}

namespace {

// The stored record, or nothing when it cannot be read or is rejected.
std::optional<AppState> read_stored_state(const fs::path& path) {
    std::string text;
#ifdef _WIN32
    std::error_code error;
    const fs::file_status status = fs::status(path, error);  // follows links
    if (error || !fs::is_regular_file(status)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > MAX_STATE_FILE_BYTES) return std::nullopt;
    std::FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) return std::nullopt;
    char buffer[65536];
    std::size_t got;
    while (text.size() <= MAX_STATE_FILE_BYTES && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return std::nullopt;
#else
    // Only a regular file is read. The kind is checked on the opened file too, and the open
    // itself cannot wait: a FIFO swapped in after the first look must not hang start-up.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    bool failed = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
                  static_cast<std::uintmax_t>(info.st_size) > MAX_STATE_FILE_BYTES;
    if (!failed) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (!failed && text.size() <= MAX_STATE_FILE_BYTES) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (failed) return std::nullopt;
#endif
    // A file that grew past the limit while it was read counts as too large as well.
    if (text.size() > MAX_STATE_FILE_BYTES || !is_valid_utf8(text)) return std::nullopt;

    auto parsed = state_from_json(text);
    if (auto* state = std::get_if<AppState>(&parsed)) return std::move(*state);
    return std::nullopt;
}

// Whether a file holds something that a save would destroy: a regular file with content.
bool holds_something(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::is_regular_file(status) && fs::file_size(path, error) > 0 && !error;
}

} // namespace

AppState load_state(const fs::path& path) {
    std::optional<AppState> stored = read_stored_state(path);
    note_unloaded(path, !stored && holds_something(path));
    return stored ? std::move(*stored) : default_state();
}

} // namespace kalvo
