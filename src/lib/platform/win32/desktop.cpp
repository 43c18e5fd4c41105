/*
 * Reads the Windows foreground window and closes its tab. foreground_window asks the system for
 * the window in front, and read_window builds the result: the handle becomes the id, window_title
 * supplies the title, and process_image_name opens the owning process, reads its full image path
 * and keeps only the text after the last separator. Both texts pass through strict_utf8, so
 * malformed UTF-16 yields an empty string rather than a partly converted one. close_tab ignores
 * its argument and counts on that window still being in front when the PowerShell child sends
 * Ctrl+W.
 */
#include "platform/win32/desktop_win32.hpp"

#include "core/utf.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/powershell.hpp"

#include <array>
#include <cstdint>

namespace kalvo::platform::win32 {
namespace {

// Units as the system wrote them; a wchar_t is one UTF-16 unit on Windows.
std::string strict_utf8(const wchar_t* units, std::size_t count) {
    // The count bounds the copy, so the units need no terminator; when the strict conversion gives
    // nothing, for example on an unpaired surrogate, the result is empty.
    const std::u16string copy(units, units + count);
    return utf16_to_utf8_strict(copy).value_or(std::string{});
}

class Win32Desktop final : public Desktop {
public:
    std::optional<ForegroundWindow> foreground_window() override {
        const HWND window = GetForegroundWindow();
        if (window == nullptr) {
            return std::nullopt;
        }
        return read_window(window);
    }

    // Ctrl+W goes to whichever window is in front when PowerShell sends it.
    void close_tab(const ForegroundWindow&) override { run_powershell(CLOSE_TAB_SCRIPT); }
};

} // namespace

std::string window_title(HWND window) {
    std::array<wchar_t, TITLE_BUFFER_UNITS> buffer{};
    // GetWindowTextW copies at most 511 units plus the terminator and returns the count without
    // it; zero covers both an untitled window and a failed call.
    const int copied = GetWindowTextW(window, buffer.data(), TITLE_BUFFER_UNITS);
    if (copied <= 0) {
        return {};
    }
    return strict_utf8(buffer.data(), static_cast<std::size_t>(copied));
}

std::string process_image_name(DWORD process_id) {
    const Handle process{OpenProcess(IMAGE_QUERY_ACCESS, FALSE, process_id)};
    if (!process) {
        return {};
    }
    std::array<wchar_t, IMAGE_PATH_BUFFER_UNITS> buffer{};
    // Passed in as the buffer's capacity, and set by a successful call to the units written
    // without the terminator, which is the count strict_utf8 needs.
    DWORD size = IMAGE_PATH_BUFFER_UNITS;
    if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) {
        return {};
    }
    const std::string path = strict_utf8(buffer.data(), size);
    // For example, "C:\Windows\explorer.exe" gives "explorer.exe".
    return std::string{last_path_component(path)};
}

std::string_view last_path_component(std::string_view path) {
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

ForegroundWindow read_window(HWND window) {
    ForegroundWindow result;
    result.id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window));
    result.title = window_title(window);
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id); // an id left at 0 fails OpenProcess
    result.process_name = process_image_name(process_id);
    // A failed lookup leaves the id at 0, and that is never taken as this process.
    result.own_process = process_id != 0 && process_id == GetCurrentProcessId();
    return result;
}

} // namespace kalvo::platform::win32

namespace kalvo::platform {

std::unique_ptr<Desktop> open_desktop() {
    return std::make_unique<win32::Win32Desktop>();
}

} // namespace kalvo::platform
