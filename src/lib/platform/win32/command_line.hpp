#pragma once
// Joining a program name and its arguments into one Windows command line, so that the
// child's argument parser (the C runtime's, CommandLineToArgvW) reads back the same list.

#include <span>
#include <string>
#include <string_view>

namespace kalvo::platform::win32 {

// One argument in the usual convention: enclosed in double quotes when it holds a blank
// or a tab or is empty; a double quote written as \" with the backslashes right before it
// doubled; backslashes right before the closing quote doubled.
std::wstring quote_argument(std::wstring_view argument);

// The program name, always in double quotes (so CreateProcessW never guesses where a name
// with blanks ends; a file name cannot hold a double quote), then each argument quoted by
// quote_argument, separated by single blanks.
std::wstring build_command_line(std::wstring_view program, std::span<const std::wstring> arguments);

} // namespace kalvo::platform::win32
