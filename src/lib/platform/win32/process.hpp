#pragma once
// Running a console child to its end: standard input the null device, standard output and
// error read and thrown away, the wait bounded.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kalvo::platform::win32 {

// How long a PowerShell child may run. Its caller holds the state lock meanwhile, so a
// child that hangs must not stall blocking and the page for good.
inline constexpr std::chrono::milliseconds CHILD_WAIT_BOUND{10'000};

struct ChildOutcome {
    bool started = false;
    bool ended = false;             // ended by itself within the bound
    unsigned long exit_code = 0;    // meaningful when ended
    std::uint64_t output_bytes = 0; // standard output and error, read and dropped
};

// Starts `program` (a bare name is found by the system's usual program search) with
// `arguments` joined by build_command_line, with no creation flags, so a console child
// shows its console window. Reads its output to the end and waits for it; a child still
// running when `bound` has passed is terminated.
ChildOutcome run_child(std::wstring_view program, std::span<const std::wstring> arguments,
                       std::chrono::milliseconds bound = CHILD_WAIT_BOUND);

} // namespace kalvo::platform::win32
