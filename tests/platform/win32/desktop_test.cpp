#include <gtest/gtest.h>

#include <cstdint>

#include "platform/win32/desktop_win32.hpp"

namespace kalvo::platform::win32 {
namespace {

constexpr const char* TEST_PROGRAM = "kalvo_platform_win32_tests.exe";

TEST(ProcessImageName, NamesTheTestProgram) {
    EXPECT_EQ(process_image_name(GetCurrentProcessId()), TEST_PROGRAM);
}

TEST(ProcessImageName, IsEmptyWhenTheProcessCannotBeOpened) {
    EXPECT_EQ(process_image_name(0), "");
}

TEST(LastPathComponent, TakesTheFileName) {
    const struct {
        std::string_view path, name;
    } cases[] = {
        {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "chrome.exe"},
        {"\\\\?\\C:\\x\\firefox.exe", "firefox.exe"},
        {"C:/mixed\\sep/app.exe", "app.exe"},
        {"bare.exe", "bare.exe"},
        {"C:\\dir\\", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(last_path_component(c.path), c.name) << c.path;
}

// A window of this process (message-only, so no display is needed), with a title of each
// kind, read as the engine reads the window in front.
class WindowTitle : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"KalvoTestWindow";
        RegisterClassW(&window_class);
        window_ = CreateWindowExW(0, L"KalvoTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        if (window_ != nullptr) DestroyWindow(window_);
    }
    std::string read_title(const std::wstring& title) {
        SetWindowTextW(window_, title.c_str());
        return window_title(window_);
    }

    HWND window_ = nullptr;
};

TEST_F(WindowTitle, IsReadAsUtf8) {
    EXPECT_EQ(read_title(L"YouTube Shorts \u2014 \u00c9t\u00e9 \U0001F600"),
              "YouTube Shorts \xE2\x80\x94 \xC3\x89t\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(read_title(L""), "");
}

TEST_F(WindowTitle, IsCutTo511Units) {
    EXPECT_EQ(read_title(std::wstring(600, L'a')), std::string(511, 'a'));
    EXPECT_EQ(read_title(std::wstring(511, L'b')), std::string(511, 'b'));
}

TEST_F(WindowTitle, IsEmptyWhenNotWellFormed) {
    EXPECT_EQ(read_title(L"lone \xD800 high"), "");
    EXPECT_EQ(read_title(L"lone \xDC00 low"), "");
    // A pair cut in half by the 511-unit limit leaves a lone high surrogate.
    EXPECT_EQ(read_title(std::wstring(510, L'a') + L"\U0001F600"), "");
}

TEST_F(WindowTitle, ReadWindowGivesHandleTitleAndProcess) {
    SetWindowTextW(window_, L"Kalvo test window");
    const ForegroundWindow read = read_window(window_);
    EXPECT_EQ(read.id, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window_)));
    EXPECT_EQ(read.title, "Kalvo test window");
    EXPECT_EQ(read.process_name, TEST_PROGRAM);
    EXPECT_TRUE(read.own_process);
}

TEST(ReadWindow, TellsAWindowOfAnotherProcess) {
    // The desktop window belongs to the system, never to this process.
    const ForegroundWindow read = read_window(GetDesktopWindow());
    DWORD owner = 0;
    GetWindowThreadProcessId(GetDesktopWindow(), &owner);
    ASSERT_NE(owner, GetCurrentProcessId());
    EXPECT_FALSE(read.own_process);
}

} // namespace
} // namespace kalvo::platform::win32
