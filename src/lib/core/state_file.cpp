#include "core/state_file.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "core/fatal.hpp"
#include "core/json.hpp"
#include "core/utf.hpp"

namespace fs = std::filesystem;

namespace kalvo {

fs::path get_state_path(AppHandle& app) {
    fs::path folder;
    if (std::optional<fs::path> data = app.app_data_dir()) {
        folder = std::move(*data);
    } else {
        std::error_code error;
        folder = fs::current_path(error);
        if (error) fatal("neither the application data folder nor the current directory can be determined: " +
                         error.message());
    }
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder / STATE_FILE_NAME;
}

namespace {

// A read-only state file stays as it is: nothing persists, as when writing it in place fails.
bool write_protected(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) return false;
    constexpr auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    return (status.permissions() & writable) == fs::perms::none;
}

fs::path temporary_beside(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
    fs::path temp = path;
    temp += ".tmp-" + std::to_string(thread % 1000000) + "-" + std::to_string(counter++);
    return temp;
}

} // namespace

void save_state(const fs::path& link_or_file, const AppState& state) {
    const std::string text = state_to_json(state);
    // A linked state file is written where the link points, as writing in place would do;
    // a rename over the link itself would replace it with a plain file.
    std::error_code error;
    fs::path path = link_or_file;
    if (fs::is_symlink(link_or_file, error)) {
        fs::path target = fs::canonical(link_or_file, error);
        if (!error) path = std::move(target);
    }
    if (write_protected(path)) return;
    // Write a complete copy first and rename it over the file, so a crash mid-write
    // never leaves a truncated state file behind.
    const fs::path temp = temporary_beside(path);
    bool written = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.close();
            written = !out.fail();
        }
    }
    if (written) fs::rename(temp, path, error);
    if (!written || error) fs::remove(temp, error);
}

AppState load_state(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);  // follows links
    if (error || !fs::exists(status)) return default_state();

#ifdef _WIN32
    std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (file == nullptr) return default_state();
    std::string text;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || !is_valid_utf8(text)) return default_state();

    auto parsed = state_from_json(text);
    if (auto* state = std::get_if<AppState>(&parsed)) return std::move(*state);
    return default_state();
}

} // namespace kalvo
