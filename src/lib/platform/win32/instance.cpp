// One copy at a time: a named mutex of the user's in the session's namespace, and the running
// copy's window brought to the front by the second start, which holds the foreground right
// that the user's start gave it.

#include "platform/instance.hpp"

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/desktop_win32.hpp"
#include "platform/win32/handle.hpp"

namespace kalvo::platform {

namespace {

// How long a second start waits for the running copy, which may still be starting, to show
// its window.
constexpr std::chrono::seconds SHOW_WAIT{5};
constexpr std::chrono::milliseconds SHOW_RETRY{100};

constexpr wchar_t DIALOG_CLASS[] = L"#32770";

// The user's SID as text ("S-1-5-21-..."); empty when the token cannot say.
std::wstring user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    const win32::Handle token{raw};
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

struct Search {
    std::string title;
    std::string image;
    HWND found = nullptr;
};

// A visible top-level window of another process of the same program, titled as the main
// window, and not a message box (the start-up failure box carries the same title).
BOOL CALLBACK visit(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    if (!IsWindowVisible(window) || win32::window_title(window) != search->title) return TRUE;
    wchar_t window_class[64] = {};
    GetClassNameW(window, window_class, 64);
    if (std::wstring_view(window_class) == DIALOG_CLASS) return TRUE;
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() || win32::process_image_name(process) != search->image) return TRUE;
    search->found = window;
    return FALSE;
}

} // namespace

bool claim_only_copy(const std::filesystem::path&) {
    // "Local\" is the session's namespace; the SID keeps another user of the session (run as
    // someone else) from sharing or blocking the claim.
    const std::wstring name = L"Local\\com.tavrine.kalvo.running-" + user_sid();
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    // A copy run elevated made a mutex this one may not open: it is running all the same.
    if (mutex == nullptr) return error != ERROR_ACCESS_DENIED;
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return false;
    }
    // The handle stays open until the process ends; the system closes it however it ends,
    // and the mutex goes with the last handle.
    return true;
}

void show_running_copy(const std::filesystem::path&, std::string_view title) {
    Search search{std::string(title), win32::process_image_name(GetCurrentProcessId())};
    const auto deadline = std::chrono::steady_clock::now() + SHOW_WAIT;
    while (EnumWindows(visit, reinterpret_cast<LPARAM>(&search)), search.found == nullptr) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(SHOW_RETRY);
    }
    HWND window = search.found;
    // This process got the foreground right with the user's start; the running copy may take
    // it as well, should it bring its window forward itself.
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    AllowSetForegroundWindow(process);
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

} // namespace kalvo::platform
