#pragma once
// The pieces of autostart registration and address opening on Windows, apart for tests.

#include <optional>
#include <string>
#include <string_view>

namespace kalvo::platform::win32 {

// True when the text begins with "http://" or "https://", compared without case, and
// holds no NUL.
bool is_web_address(std::string_view url);

// Full path of the running program file; nothing when the system cannot tell.
std::optional<std::wstring> running_program_path();

// Each UTF-16 unit that has no pair becomes U+FFFD.
std::wstring replace_unpaired_surrogates(std::wstring_view units);

} // namespace kalvo::platform::win32
