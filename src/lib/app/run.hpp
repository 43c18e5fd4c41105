#pragma once
// The start of the program: context creation on its own thread, the shell's build, the
// event loop.

#include <cstddef>
#include <string_view>

#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace kalvo {

inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;
inline constexpr int STARTUP_FAILURE_STATUS = 101;
inline constexpr std::string_view CONTEXT_THREAD_NAME = "kalvo-shell-ctx";

// The body of the context creation thread.
PackagedContext context_creation(EmbeddedAssets assets);

// Builds the shell with setup_app and handle_command and runs its event loop; never returns.
[[noreturn]] void run();

// run() with an observer of the page's traffic: the test probe build's start.
[[noreturn]] void run_observed(TrafficObserver observer);

} // namespace kalvo
