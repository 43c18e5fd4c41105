/*
 * Raises fatal errors by throwing FatalError with a message and a source position, and handles
 * them at the top of a thread: run_thread_body runs the body, catches whatever escapes, writes one
 * report to stderr and returns false rather than rethrowing.
 */
#include "core/fatal.hpp"

#include <cstdio>
#include <exception>

namespace kalvo {

FatalError::FatalError(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)), where_(where) {}

void fatal(std::string message, std::source_location where) {
    throw FatalError(std::move(message), where);
}

void report_fatal(std::string_view thread_name, const FatalError& error) {
    std::fprintf(stderr, "thread '%.*s' failed at %s:%u:\n%s\n",
                 static_cast<int>(thread_name.size()), thread_name.data(), error.where().file_name(),
                 static_cast<unsigned>(error.where().line()), error.what());
    std::fflush(stderr);
}

bool run_thread_body(std::string_view thread_name, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const FatalError& error) {
        report_fatal(thread_name, error);
    } catch (const std::exception& error) {
        // Exceptions that are not FatalError are reported too, with their what() text and this
        // catch site as the position.
        report_fatal(thread_name, FatalError(error.what(), std::source_location::current()));
    } catch (...) {
        report_fatal(thread_name, FatalError("unknown exception", std::source_location::current()));
    }
    return false;
}

} // namespace kalvo
