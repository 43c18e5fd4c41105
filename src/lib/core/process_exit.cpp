#include "core/process_exit.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kalvo {

namespace {

[[noreturn]] void end_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

void exit_after_saves(AppHandle& app, int status) {
    try {
        const auto held = app.blocker_state().app_state.try_lock_for(EXIT_SAVE_WAIT);
        end_now(status);
    } catch (const FatalError&) {
        // No state installed yet, or a lock left failed: no save can be under way.
        end_now(status);
    }
}

} // namespace kalvo
