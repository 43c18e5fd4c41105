#pragma once
// The test child (child.cpp) and the arguments it records.

#include <windows.h>

#include <string>
#include <vector>

namespace kalvo::platform::win32::testing {

// The folder of the running test program; the child and its powershell.exe copy sit there.
inline std::wstring test_folder() {
    std::wstring path(32 * 1024, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.find_last_of(L'\\'));
}

inline std::wstring child_program() {
    return test_folder() + L"\\kalvo_test_child.exe";
}

// While alive, every child started by this process writes its arguments to a file of its own.
class RecordedArguments {
public:
    RecordedArguments() {
        std::wstring folder(MAX_PATH + 1, L'\0');
        folder.resize(GetTempPathW(static_cast<DWORD>(folder.size()), folder.data()));
        path_.resize(MAX_PATH);
        GetTempFileNameW(folder.c_str(), L"kvo", 0, path_.data());
        path_.resize(wcslen(path_.c_str()));
        SetEnvironmentVariableW(L"KALVO_CHILD_ARGV", path_.c_str());
    }
    ~RecordedArguments() {
        SetEnvironmentVariableW(L"KALVO_CHILD_ARGV", nullptr);
        DeleteFileW(path_.c_str());
    }
    RecordedArguments(const RecordedArguments&) = delete;
    RecordedArguments& operator=(const RecordedArguments&) = delete;

    // The arguments of the last child, its program name left out.
    std::vector<std::wstring> read() const {
        std::vector<std::wstring> arguments;
        HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return arguments;
        std::wstring record(GetFileSize(file, nullptr) / sizeof(wchar_t), L'\0');
        DWORD got = 0;
        ReadFile(file, record.data(), static_cast<DWORD>(record.size() * sizeof(wchar_t)), &got, nullptr);
        CloseHandle(file);
        record.resize(got / sizeof(wchar_t));
        for (std::size_t start = 0; start < record.size();) {
            const std::size_t end = record.find(L'\0', start);
            arguments.push_back(record.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }

private:
    std::wstring path_;
};

} // namespace kalvo::platform::win32::testing
