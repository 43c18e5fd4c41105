#pragma once
// The Windows PowerShell children: closing the current browser tab with Ctrl+W, and
// registering or removing the program under the current user's Run key.

#include "platform/win32/process.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kalvo::platform::win32 {

inline constexpr std::wstring_view POWERSHELL_PROGRAM = L"powershell";

// Sends Ctrl+W to whatever window is in the foreground when it runs.
inline constexpr std::wstring_view CLOSE_TAB_SCRIPT =
    L"$wshell = New-Object -ComObject Wscript.Shell; $wshell.SendKeys('^w')";

inline constexpr std::wstring_view REMOVE_AUTOSTART_SCRIPT =
    L"Remove-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' -Name 'KalvoPC' "
    L"-ErrorAction SilentlyContinue";

// Text for the inside of a PowerShell single-quoted string: each single-quote character
// (PowerShell also takes the typographic ones U+2018 to U+201B as quotes) is doubled, so the
// text can neither end the string nor add commands.
std::wstring escape_single_quoted(std::wstring_view text);

// Stores the program path, in double quotes, as the value "KalvoPC" of the Run key.
std::wstring register_autostart_script(std::wstring_view program_path);

// "-NoProfile", "-Command", script.
std::vector<std::wstring> powershell_arguments(std::wstring_view script);

// Runs the script in Windows PowerShell and waits for it within CHILD_WAIT_BOUND; whether
// it could start, its status and its output are the caller's to ignore.
ChildOutcome run_powershell(std::wstring_view script);

} // namespace kalvo::platform::win32
