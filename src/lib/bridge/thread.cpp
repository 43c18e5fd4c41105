/*
 * Starts a detached thread with a stack of a chosen size, using _beginthreadex on Windows or
 * pthreads elsewhere. Any failure becomes a std::system_error, so the caller keeps the argument.
 */
#include "bridge/thread.hpp"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kalvo::detail {

void start_thread(std::size_t stack_size, ThreadEntry entry, void* argument) {
#ifdef _WIN32
    // The size is the stack's reserve; pages are committed as the thread reaches them.
    const std::uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), entry, argument,
                                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // _beginthreadex returns 0 and sets errno on failure; on success the handle is closed at once,
    // which leaves the thread running.
    if (handle == 0) throw std::system_error(errno, std::generic_category());
    ::CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, stack_size);
        if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread{};
        // Each step runs only when the one before it succeeded, so the first error is the one
        // thrown; a stack size below the system minimum already fails at
        // pthread_attr_setstacksize.
        if (error == 0) error = pthread_create(&thread, &attributes, entry, argument);
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) throw std::system_error(error, std::generic_category());
#endif
}

} // namespace kalvo::detail
