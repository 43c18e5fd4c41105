#include <gtest/gtest.h>

#include "platform/win32/system_win32.hpp"

namespace kalvo::platform::win32 {
namespace {

TEST(IsWebAddress, AcceptsHttpAndHttpsOnly) {
    const struct {
        std::string_view url;
        bool web;
    } cases[] = {
        {"https://example.com/download?a=1&b=%22x%22#top", true},
        {"http://example.com", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"HtTp://x", true},
        {"http://", true},
        {"", false},
        {"https:/example.com", false},
        {"https//example.com", false},
        {" https://example.com", false},
        {"ftp://example.com", false},
        {"file:///C:/Windows/system32/calc.exe", false},
        {"C:\\Windows\\system32\\calc.exe", false},
        {"javascript:alert(1)", false},
        {"httpx://example.com", false},
        {"\xC4\xB1https://example.com", false},
        {std::string_view("https://example.com/\0evil", 25), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_web_address(c.url), c.web) << c.url;
}

TEST(ReplaceUnpairedSurrogates, KeepsPairsAndMendsTheRest) {
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"C:\\plain\\kalvo.exe", L"C:\\plain\\kalvo.exe"},
        {L"C:\\\U0001F600\\kalvo.exe", L"C:\\\U0001F600\\kalvo.exe"},
        {L"a\xD800"
         L"b",
         L"a\xFFFD"
         L"b"},
        {L"a\xDC00", L"a\xFFFD"},
        {L"\xDC00\xD800", L"\xFFFD\xFFFD"},
        {L"\xD800\xD800\xDC00", L"\xFFFD\U00010000"},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(replace_unpaired_surrogates(c.in), c.out);
}

TEST(RunningProgramPath, IsTheFullPathOfTheTestProgram) {
    const std::optional<std::wstring> path = running_program_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->ends_with(L"\\kalvo_platform_win32_tests.exe")) << *path;
    EXPECT_EQ(path->find(L'\0'), std::wstring::npos);
}

} // namespace
} // namespace kalvo::platform::win32
