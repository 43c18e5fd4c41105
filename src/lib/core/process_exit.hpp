#pragma once
// The one way the program ends once its state exists: every exit (the command, the window
// closed, the end of the session, a failure) comes through here.

#include <chrono>

#include "core/app_handle.hpp"

namespace kalvo {

// How long an exit waits for a save under way: far longer than any save takes, and short
// enough that a disk that has stopped answering cannot hold the program up for ever.
inline constexpr std::chrono::seconds EXIT_SAVE_WAIT{3};

// Ends the process with `status` once a save under way on another thread has finished: the
// state lock is taken (waiting at most EXIT_SAVE_WAIT) and never given back, so that no save
// starts after it either. Without an installed state, or with the lock left failed, it ends at
// once. The end is immediate (standard streams flushed, no static destructors): the worker
// threads still hold the state.
[[noreturn]] void exit_after_saves(AppHandle& app, int status);

} // namespace kalvo
