/*
 * Builds the PowerShell command texts and runs each through run_child with the standard switches.
 * register_autostart_script passes the program path through escape_single_quoted, then wraps it in
 * double quotes within the single-quoted value.
 */
#include "platform/win32/powershell.hpp"

namespace kalvo::platform::win32 {
namespace {

bool is_single_quote(wchar_t c) {
    // The range 0x2018 to 0x201B covers the four typographic single quotes.
    return c == L'\'' || (c >= 0x2018 && c <= 0x201B);
}

} // namespace

std::wstring escape_single_quoted(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (const wchar_t c : text) {
        out.push_back(c);
        if (is_single_quote(c)) {
            // A doubled quote reads back as one, so "it's" becomes "it''s".
            out.push_back(c);
        }
    }
    return out;
}

std::wstring register_autostart_script(std::wstring_view program_path) {
    std::wstring script = L"Set-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
                          L"-Name 'KalvoPC' -Value '\"";
    script += escape_single_quoted(program_path);
    script += L"\"'";
    return script;
}

std::vector<std::wstring> powershell_arguments(std::wstring_view script) {
    return {L"-NoProfile", L"-Command", std::wstring{script}};
}

ChildOutcome run_powershell(std::wstring_view script) {
    return run_child(POWERSHELL_PROGRAM, powershell_arguments(script));
}

} // namespace kalvo::platform::win32
