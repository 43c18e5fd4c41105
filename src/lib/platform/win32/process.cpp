#include "platform/win32/process.hpp"

#include "platform/win32/command_line.hpp"
#include "platform/win32/handle.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

namespace kalvo::platform::win32 {
namespace {

// A terminated child is gone only once the system says so; a PowerShell child must not
// send its keys after we have moved on.
constexpr DWORD TERMINATION_WAIT_MS = 2'000;

// The child's ends of its standard handles are inheritable while the child is created.
// Serialising our own starts keeps one child from inheriting another's pipe, which would
// hold that pipe open after its owner has ended.
std::mutex start_mutex;

struct OutputPipe {
    Handle read;  // ours: overlapped, so the wait for output and for the end share one bound
    Handle write; // the child's standard output and error: inheritable
};

std::optional<OutputPipe> make_output_pipe() {
    static std::atomic<unsigned long> serial{0};
    const std::wstring name =
        L"\\\\.\\pipe\\kalvo-child-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    Handle read{CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr)};
    if (!read) {
        return std::nullopt;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle write{CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inheritable, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!write) {
        return std::nullopt;
    }
    return OutputPipe{std::move(read), std::move(write)};
}

// Starts the child; the parent's copies of the child's standard handles are closed on return.
std::optional<OutputPipe> start(std::wstring_view program, std::span<const std::wstring> arguments,
                                PROCESS_INFORMATION& process) {
    std::wstring command_line = build_command_line(program, arguments);
    const std::lock_guard lock{start_mutex};
    std::optional<OutputPipe> pipe = make_output_pipe();
    if (!pipe) {
        return std::nullopt;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const Handle null_input{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!null_input) {
        return std::nullopt;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.get();
    startup.hStdOutput = pipe->write.get();
    startup.hStdError = pipe->write.get();
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    // Only the child holds the writing end now, so its end (and its children's) ends the output.
    pipe->write.reset();
    return pipe;
}

} // namespace

ChildOutcome run_child(std::wstring_view program, std::span<const std::wstring> arguments,
                       std::chrono::milliseconds bound) {
    ChildOutcome outcome;
    PROCESS_INFORMATION info{};
    std::optional<OutputPipe> pipe = start(program, arguments, info);
    if (!pipe) {
        return outcome;
    }
    outcome.started = true;
    const Handle process{info.hProcess};
    const Handle read_done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    OVERLAPPED read_state{};
    read_state.hEvent = read_done.get();
    std::array<char, 16 * 1024> buffer;
    // False once the output has ended (or cannot be read); a read that completes at once
    // still sets the event.
    const auto read_more = [&] {
        if (ReadFile(pipe->read.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &read_state)) {
            return true;
        }
        return GetLastError() == ERROR_IO_PENDING;
    };

    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max<std::int64_t>(bound.count(), 0));
    bool reading = read_done && read_more();
    bool running = true;
    while (running || reading) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            break;
        }
        std::array<HANDLE, 2> waits{};
        DWORD count = 0;
        if (running) {
            waits[count++] = process.get();
        }
        if (reading) {
            waits[count++] = read_done.get();
        }
        const DWORD wait_ms = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
        const DWORD result = WaitForMultipleObjects(count, waits.data(), FALSE, wait_ms);
        if (result >= WAIT_OBJECT_0 + count) {
            break; // time is up, or the wait itself failed
        }
        if (waits[result - WAIT_OBJECT_0] == process.get()) {
            running = false;
            continue;
        }
        DWORD got = 0;
        if (GetOverlappedResult(pipe->read.get(), &read_state, &got, FALSE)) {
            outcome.output_bytes += got;
            reading = read_more();
        } else {
            reading = false; // ERROR_BROKEN_PIPE: every writer has closed its end
        }
    }

    if (running) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), TERMINATION_WAIT_MS);
    } else {
        outcome.ended = true;
        DWORD exit_code = 0;
        if (GetExitCodeProcess(process.get(), &exit_code)) {
            outcome.exit_code = exit_code;
        }
    }
    if (reading) {
        // The buffer and read_state must outlive the pending read.
        CancelIoEx(pipe->read.get(), &read_state);
        DWORD got = 0;
        GetOverlappedResult(pipe->read.get(), &read_state, &got, TRUE);
    }
    return outcome;
}

} // namespace kalvo::platform::win32
