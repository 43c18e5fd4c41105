#pragma once
// Detached threads with a stack of a chosen size, which std::thread cannot give.

#include <cstddef>
#include <memory>
#include <system_error>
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

// The entry of a thread that owns the body it runs.
template <typename Body>
ThreadResult run_owned(void* argument) {
    const std::unique_ptr<Body> run(static_cast<Body*>(argument));
    (*run)();
    return {};
}
} // namespace detail

// Runs `*body` on a new detached thread whose stack is `stack_size` bytes (on Windows, the
// stack's reserve), which takes it over. False when the system cannot start the thread:
// `body` then stays the caller's.
template <typename Body>
bool try_start_detached_thread(std::size_t stack_size, std::unique_ptr<Body>& body) {
    try {
        detail::start_thread(stack_size, detail::run_owned<Body>, body.get());
    } catch (const std::system_error&) {
        return false;
    }
    body.release();
    return true;
}

// As try_start_detached_thread; throws std::system_error when the thread cannot be started,
// after `body` has been dropped.
template <typename Body>
void start_detached_thread(std::size_t stack_size, Body body) {
    auto owned = std::make_unique<Body>(std::move(body));
    detail::start_thread(stack_size, detail::run_owned<Body>, owned.get());
    owned.release();
}

} // namespace kalvo
