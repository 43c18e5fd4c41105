#include "platform/system.hpp"

#include "core/utf.hpp"
#include "platform/win32/powershell.hpp"
#include "platform/win32/system_win32.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

namespace kalvo::platform::win32 {
namespace {

// Long-path-aware systems allow about 32,767 units.
constexpr DWORD MAX_PROGRAM_PATH_UNITS = 64 * 1024;

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return p == ((t >= 'A' && t <= 'Z') ? static_cast<char>(t - 'A' + 'a') : t);
           });
}

bool is_high_surrogate(wchar_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool is_low_surrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

bool is_web_address(std::string_view url) {
    // A wide string ends at a NUL: the shell would be handed a shorter, other address.
    if (url.find('\0') != std::string_view::npos) {
        return false;
    }
    return starts_with_no_case(url, "http://") || starts_with_no_case(url, "https://");
}

std::optional<std::wstring> running_program_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) {
            return std::nullopt;
        }
        if (length < size) { // a full buffer means the path was cut
            buffer.resize(length);
            return buffer;
        }
        if (size >= MAX_PROGRAM_PATH_UNITS) {
            return std::nullopt;
        }
        buffer.resize(std::size_t{size} * 2);
    }
}

std::wstring replace_unpaired_surrogates(std::wstring_view units) {
    std::wstring text{units};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_high_surrogate(text[i]) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            ++i;
        } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
            text[i] = 0xFFFD;
        }
    }
    return text;
}

} // namespace kalvo::platform::win32

namespace kalvo::platform {

void set_autostart(bool enabled) {
    // Without the program's path nothing runs, a removal included.
    const std::optional<std::wstring> path = win32::running_program_path();
    if (!path) {
        return;
    }
    if (enabled) {
        win32::run_powershell(win32::register_autostart_script(win32::replace_unpaired_surrogates(*path)));
    } else {
        win32::run_powershell(win32::REMOVE_AUTOSTART_SCRIPT);
    }
}

void open_url(std::string_view url) {
    if (!win32::is_web_address(url)) {
        return;
    }
    // The shell's own open action: no command interpreter sees the address.
    const std::u16string units = utf8_to_utf16(url);
    const std::wstring address(units.begin(), units.end());
    ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

} // namespace kalvo::platform
