#pragma once
// Fatal errors: the program stops at a point it does not try to continue past.
// A fatal error is thrown as FatalError; the top of each thread catches it, writes
// the report (thread name, source position, message) to stderr and ends the thread.

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalvo {

class FatalError : public std::runtime_error {
public:
    FatalError(std::string message, std::source_location where);
    const std::source_location& where() const noexcept { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// Writes the report of a fatal error to stderr:
//   thread '<name>' failed at <file>:<line>:
//   <message>
void report_fatal(std::string_view thread_name, const FatalError& error);

// Runs body as the whole of a thread: a FatalError (or any other exception) ends only
// this thread, after its report. Returns true when body finished normally.
bool run_thread_body(std::string_view thread_name, const std::function<void()>& body);

} // namespace kalvo
