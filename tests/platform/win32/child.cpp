// A child for the Windows layer's tests. When KALVO_CHILD_ARGV names a file, it writes its
// arguments there as read by the C runtime (UTF-16, each followed by a zero unit). Then it
// acts on them in order:
//   --flood N      writes N bytes to standard output and N to standard error
//   --read-input   reads standard input to its end; fails unless it was empty
//   --sleep        never ends
//   --exit N       ends with status N
// Built a second time as powershell.exe, it stands in for Windows PowerShell.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

void write_arguments(int argc, wchar_t** argv) {
    std::vector<wchar_t> path(32 * 1024);
    const DWORD length = GetEnvironmentVariableW(L"KALVO_CHILD_ARGV", path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return;
    std::wstring record;
    for (int i = 1; i < argc; ++i) {
        record += argv[i];
        record.push_back(L'\0');
    }
    HANDLE file = CreateFileW(path.data(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) ExitProcess(90);
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(record.size() * sizeof(wchar_t));
    if (!WriteFile(file, record.data(), size, &written, nullptr) || written != size) ExitProcess(91);
    CloseHandle(file);
}

bool write_all(HANDLE to, unsigned long long count) {
    static const std::vector<char> block(8192, 'x');
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(count < block.size() ? count : block.size());
        DWORD written = 0;
        if (!WriteFile(to, block.data(), chunk, &written, nullptr) || written == 0) return false;
        count -= written;
    }
    return true;
}

bool input_is_empty() {
    char byte;
    DWORD got = 0;
    const BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
    return (ok && got == 0) || (!ok && GetLastError() == ERROR_BROKEN_PIPE);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    write_arguments(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::wstring option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == L"--flood" && has_value) {
            const unsigned long long count = std::wcstoull(argv[++i], nullptr, 10);
            if (!write_all(GetStdHandle(STD_OUTPUT_HANDLE), count) || !write_all(GetStdHandle(STD_ERROR_HANDLE), count))
                return 92;
        } else if (option == L"--read-input") {
            if (!input_is_empty()) return 93;
        } else if (option == L"--sleep") {
            Sleep(INFINITE);
        } else if (option == L"--exit" && has_value) {
            return static_cast<int>(std::wcstol(argv[++i], nullptr, 10));
        }
    }
    return 0;
}
