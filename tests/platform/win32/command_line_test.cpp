#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include "child_support.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/process.hpp"

namespace kalvo::platform::win32 {
namespace {

struct QuotingCase {
    std::wstring argument;
    std::wstring quoted;
};

const QuotingCase QUOTING_CASES[] = {
    {L"plain", L"plain"},
    {L"", L"\"\""},
    {L" ", L"\" \""},
    {L"a b", L"\"a b\""},
    {L"a\tb", L"\"a\tb\""},
    {L"two  blanks ", L"\"two  blanks \""},
    {L"a\"b", L"a\\\"b"}, // a quote is escaped even outside quotes
    {L"\"", L"\\\""},
    {L"\"\"", L"\\\"\\\""},
    {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
    {L"a\\b", L"a\\b"}, // backslashes elsewhere stay single
    {L"a\\\\b c", L"\"a\\\\b c\""},
    {L"a\\", L"a\\"},
    {L"a b\\", L"\"a b\\\\\""}, // doubled before the closing quote
    {L"a b\\\\", L"\"a b\\\\\\\\\""},
    {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},
    {L"a\\\"b", L"a\\\\\\\"b"}, // n backslashes and a quote: 2n + 1 and the quote
    {L"x \\\\\"y", L"\"x \\\\\\\\\\\"y\""},
    {L"line\nbreak", L"line\nbreak"}, // only blanks and tabs separate arguments
    {L"&|<>^%!()", L"&|<>^%!()"},
    {L"it's", L"it's"},
    {L"\u00fcn\u00efc\u00f8d\u00e9 \u5b57 \U0001F600", L"\"\u00fcn\u00efc\u00f8d\u00e9 \u5b57 \U0001F600\""},
    {L"$wshell = New-Object -ComObject Wscript.Shell; $wshell.SendKeys('^w')",
     L"\"$wshell = New-Object -ComObject Wscript.Shell; $wshell.SendKeys('^w')\""},
};

std::vector<std::wstring> all_arguments() {
    std::vector<std::wstring> arguments;
    for (const QuotingCase& c : QUOTING_CASES)
        arguments.push_back(c.argument);
    return arguments;
}

TEST(QuoteArgument, FollowsTheWindowsConvention) {
    for (const QuotingCase& c : QUOTING_CASES)
        EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;
}

TEST(BuildCommandLine, QuotesTheProgramAndJoinsWithBlanks) {
    const std::vector<std::wstring> arguments = {L"-NoProfile", L"-Command",
                                                 L"$wshell = New-Object -ComObject Wscript.Shell; "
                                                 L"$wshell.SendKeys('^w')"};
    EXPECT_EQ(build_command_line(L"powershell", arguments),
              L"\"powershell\" -NoProfile -Command "
              L"\"$wshell = New-Object -ComObject Wscript.Shell; $wshell.SendKeys('^w')\"");
    EXPECT_EQ(build_command_line(L"C:\\Program Files\\x.exe", {}), L"\"C:\\Program Files\\x.exe\"");
}

// The system's own parser reads every argument back, alone and all in one line.
TEST(BuildCommandLine, RoundTripsThroughCommandLineToArgvW) {
    const auto parse = [](const std::wstring& line) {
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
        std::vector<std::wstring> parsed(argv, argv + count);
        LocalFree(argv);
        return parsed;
    };
    for (const QuotingCase& c : QUOTING_CASES) {
        const std::vector<std::wstring> parsed = parse(build_command_line(L"C:\\dir\\prog.exe", {&c.argument, 1}));
        ASSERT_EQ(parsed.size(), 2u) << c.argument;
        EXPECT_EQ(parsed[0], L"C:\\dir\\prog.exe");
        EXPECT_EQ(parsed[1], c.argument);
    }
    const std::vector<std::wstring> arguments = all_arguments();
    std::vector<std::wstring> parsed = parse(build_command_line(L"C:\\dir with blanks\\prog.exe", arguments));
    ASSERT_FALSE(parsed.empty());
    EXPECT_EQ(parsed.front(), L"C:\\dir with blanks\\prog.exe");
    parsed.erase(parsed.begin());
    EXPECT_EQ(parsed, arguments);
}

// A real child, whose C runtime parses its own command line, gets the same list.
TEST(BuildCommandLine, RoundTripsThroughAChildProgram) {
    const testing::RecordedArguments recorded;
    const std::vector<std::wstring> arguments = all_arguments();
    const ChildOutcome outcome = run_child(testing::child_program(), arguments, std::chrono::seconds{60});
    ASSERT_TRUE(outcome.started);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(recorded.read(), arguments);
}

} // namespace
} // namespace kalvo::platform::win32
