#pragma once
// Fatal errors: the program stops at a point it does not try to continue past.
// A fatal error is thrown as FatalError; the top of each thread catches it, writes
// the report (thread name, source position, message) to stderr and ends the thread.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalvo {

// Where a call was written: like SourceLocation, which clang 14 cannot build with
// this standard library (the fuzz build uses clang).
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation(file, line);
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }

private:
    constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
    const char* file_;
    unsigned line_;
};

class FatalError : public std::runtime_error {
public:
    FatalError(std::string message, SourceLocation where);
    const SourceLocation& where() const noexcept { return where_; }

private:
    SourceLocation where_;
};

[[noreturn]] void fatal(std::string message,
                        SourceLocation where = SourceLocation::current());

// Writes the report of a fatal error to stderr:
//   thread '<name>' failed at <file>:<line>:
//   <message>
void report_fatal(std::string_view thread_name, const FatalError& error);

// Runs body as the whole of a thread: a FatalError (or any other exception) ends only
// this thread, after its report. Returns true when body finished normally.
bool run_thread_body(std::string_view thread_name, const std::function<void()>& body);

} // namespace kalvo
