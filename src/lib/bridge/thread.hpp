#pragma once
// Detached threads with a stack of a chosen size, which std::thread cannot give.

#include <cstddef>
#include <memory>
#include <utility>

namespace kalvo {

namespace detail {
#ifdef _WIN32
using ThreadResult = unsigned;
#else
using ThreadResult = void*;
#endif
using ThreadEntry = ThreadResult (*)(void*);

// Starts entry(argument) on a new detached thread. Throws std::system_error when the
// system cannot start it; the argument then stays the caller's.
void start_thread(std::size_t stack_size, ThreadEntry entry, void* argument);
} // namespace detail

// Runs `body` on a new detached thread whose stack is `stack_size` bytes (on Windows, the
// stack's reserve). Throws std::system_error when the thread cannot be started, after
// `body` has been dropped.
template <typename Body>
void start_detached_thread(std::size_t stack_size, Body body) {
    auto owned = std::make_unique<Body>(std::move(body));
    detail::start_thread(
        stack_size,
        [](void* argument) -> detail::ThreadResult {
            const std::unique_ptr<Body> run(static_cast<Body*>(argument));
            (*run)();
            return {};
        },
        owned.get());
    owned.release();
}

} // namespace kalvo
