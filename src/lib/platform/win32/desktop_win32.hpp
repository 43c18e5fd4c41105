#pragma once
// The pieces of the Windows foreground-window query, apart for tests.

#include "platform/desktop.hpp"

#include <windows.h>

#include <string>
#include <string_view>

namespace kalvo::platform::win32 {

inline constexpr int TITLE_BUFFER_UNITS = 512; // at most 511 units of title
inline constexpr DWORD IMAGE_PATH_BUFFER_UNITS = 1024;
// PROCESS_QUERY_INFORMATION | PROCESS_VM_READ
inline constexpr DWORD IMAGE_QUERY_ACCESS = 0x0410;

// The window's title as UTF-8; empty when it has none or is not well-formed UTF-16.
std::string window_title(HWND window);

// The file name of the process's image, e.g. "chrome.exe"; empty when the process cannot
// be opened or queried, or its path is not well-formed UTF-16.
std::string process_image_name(DWORD process_id);

// The text after the last '\' or '/'.
std::string_view last_path_component(std::string_view path);

// Title and process name of `window`, with its handle as the id, and whether this process
// owns it.
ForegroundWindow read_window(HWND window);

} // namespace kalvo::platform::win32
