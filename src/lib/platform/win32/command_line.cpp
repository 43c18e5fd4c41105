#include "platform/win32/command_line.hpp"

namespace kalvo::platform::win32 {

std::wstring quote_argument(std::wstring_view argument) {
    const bool enclose = argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
    std::wstring out;
    out.reserve(argument.size() + 2);
    if (enclose) {
        out.push_back(L'"');
    }
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            if (c == L'"') {
                // 2n + 1 backslashes before a literal quote: n of them and the quote itself.
                out.append(backslashes + 1, L'\\');
            }
            backslashes = 0;
        }
        out.push_back(c);
    }
    if (enclose) {
        // 2n backslashes before the closing quote read back as n.
        out.append(backslashes, L'\\');
        out.push_back(L'"');
    }
    return out;
}

std::wstring build_command_line(std::wstring_view program, std::span<const std::wstring> arguments) {
    std::wstring line;
    line.push_back(L'"');
    line.append(program);
    line.push_back(L'"');
    for (const std::wstring& argument : arguments) {
        line.push_back(L' ');
        line.append(quote_argument(argument));
    }
    return line;
}

} // namespace kalvo::platform::win32
