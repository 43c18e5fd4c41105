// Finds and works top-level windows under Wine for the program's tests, with a bound on
// every wait. Usage:
//   window_tool dialog TITLE SECONDS   prints the text of a message box titled TITLE, then
//                                      presses its OK button
//   window_tool wait TITLE SECONDS     waits for a visible window (not a dialog) titled TITLE
//   window_tool close TITLE SECONDS    closes that window as its title bar's close button does
//   window_tool foreground TITLE SECONDS  waits until the foreground window is titled TITLE
//   window_tool minimize TITLE SECONDS   minimises that window and waits until it is
//   window_tool restored TITLE SECONDS   waits until no window so titled is minimised
//   window_tool maximize TITLE SECONDS   maximises that window and waits until it is
//   window_tool size TITLE SECONDS       prints the width and height of its client area
//   window_tool count TITLE SECONDS      prints how many such windows there are (no wait)
//   window_tool hang TITLE SECONDS     shows a window titled TITLE in the foreground, prints
//                                      "hung", then stops taking messages for SECONDS, as a
//                                      hung program does
//   window_tool end-session TITLE SECONDS  asks that window whether the session may end
//                                      (WM_QUERYENDSESSION, log-off) and prints "may end" or
//                                      "may not end"; then tells it that the session ends
//                                      (WM_ENDSESSION, TRUE), as Windows does when every
//                                      program agreed
//   window_tool close-app TITLE SECONDS   the same as Restart Manager asks (ENDSESSION_CLOSEAPP)
//   window_tool cancel-end-session TITLE SECONDS  the same question, then WM_ENDSESSION with
//                                      FALSE, as when another program holds the end up and its
//                                      user presses Cancel
// Exit status: 0 done, 3 not done within SECONDS (no such window, not in front, not
// minimised), 2 usage. Any other status is Wine's: the tool did not run.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr wchar_t DIALOG_CLASS[] = L"#32770";
constexpr int MESSAGE_TEXT_ID = 0xFFFF;  // the static text of a message box
constexpr int NOT_DONE = 3;

struct Search {
    const std::wstring* title;
    bool dialog;
    HWND found = nullptr;
    int count = 0;
    int minimised = 0;
};

BOOL CALLBACK visit(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    if (!IsWindowVisible(window)) return TRUE;
    wchar_t title[512] = {};
    GetWindowTextW(window, title, 512);
    wchar_t window_class[64] = {};
    GetClassNameW(window, window_class, 64);
    const bool is_dialog = std::wstring(window_class) == DIALOG_CLASS;
    if (*search->title == title && is_dialog == search->dialog) {
        if (search->found == nullptr) search->found = window;
        ++search->count;
        if (IsIconic(window)) ++search->minimised;
    }
    return TRUE;
}

HWND find_window(const std::wstring& title, bool dialog, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        Search search{&title, dialog};
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) return search.found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

void print_utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    std::printf("%s\n", bytes.c_str());
    std::fflush(stdout);
}

// A window in the foreground whose thread then sleeps: it takes no messages, so whoever waits
// for it to answer (a sent message, an activation change across attached input queues) hangs.
int hang(const std::wstring& title, int seconds) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KalvoTestHungWindow";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, window_class.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                                  100, 400, 300, nullptr, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) return NOT_DONE;
    SetForegroundWindow(window);
    // Until it is the foreground window, it answers like any other.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MSG message;
    while (GetForegroundWindow() != window && std::chrono::steady_clock::now() < deadline) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (GetForegroundWindow() != window) return NOT_DONE;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    std::printf("hung\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    return 0;
}

// Windows' end of the session as one window meets it: the question, then the outcome. Each
// message waits for the answer at most `seconds`; a program that ends while it handles the
// outcome gives none, as Windows then expects.
int end_session(HWND window, LPARAM reason, bool ends, int seconds) {
    const UINT limit_ms = static_cast<UINT>(seconds) * 1000;
    DWORD_PTR may_end = 0;
    if (SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, reason, SMTO_ABORTIFHUNG, limit_ms, &may_end) == 0) {
        std::fprintf(stderr, "window_tool: no answer to WM_QUERYENDSESSION in %d s\n", seconds);
        return NOT_DONE;
    }
    std::printf(may_end != 0 ? "may end\n" : "may not end\n");
    std::fflush(stdout);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_ENDSESSION, ends && may_end != 0, reason, SMTO_ABORTIFHUNG, limit_ms, &ignored);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    const std::wstring action = argv[1];
    const std::wstring title = argv[2];
    const int seconds = _wtoi(argv[3]);
    const bool dialog = action == L"dialog";
    if (action == L"hang") return hang(title, seconds);
    if (action == L"foreground") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        wchar_t current[512] = {};
        do {
            current[0] = L'\0';
            if (HWND foreground = GetForegroundWindow()) GetWindowTextW(foreground, current, 512);
            if (title == current) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        std::printf("window_tool: the foreground window is ");
        print_utf8(current);
        return NOT_DONE;
    }
    if (action == L"count") {
        Search search{&title, false};
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
        std::printf("%d\n", search.count);
        return 0;
    }
    HWND window = find_window(title, dialog, seconds);
    if (window == nullptr) {
        std::fprintf(stderr, "window_tool: no window found in %d s\n", seconds);
        return NOT_DONE;
    }
    if (action == L"dialog") {
        wchar_t text[2048] = {};
        GetDlgItemTextW(window, MESSAGE_TEXT_ID, text, 2048);
        print_utf8(text);
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    } else if (action == L"close") {
        PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else if (action == L"minimize" || action == L"restored" || action == L"maximize") {
        if (action == L"minimize") PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        if (action == L"maximize") PostMessageW(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
        const auto done = [&] {
            if (action == L"minimize") return IsIconic(window) != FALSE;
            if (action == L"maximize") return IsZoomed(window) != FALSE;
            Search search{&title, false};
            EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
            return search.minimised == 0;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "window_tool: not done in %d s\n", seconds);
                return NOT_DONE;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } else if (action == L"end-session" || action == L"close-app" || action == L"cancel-end-session") {
        return end_session(window, action == L"close-app" ? ENDSESSION_CLOSEAPP : ENDSESSION_LOGOFF,
                           action != L"cancel-end-session", seconds);
    } else if (action == L"size") {
        RECT client = {};
        GetClientRect(window, &client);
        std::printf("%ld %ld\n", client.right - client.left, client.bottom - client.top);
    } else if (action != L"wait") {
        return 2;
    }
    return 0;
}
