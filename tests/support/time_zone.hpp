#pragma once
// Gives the process a time zone (TZ) for the life of the object, then puts back the one it had.
// Only the variable is set: the code under test reads the zone at each conversion.

#include <cstdlib>
#include <optional>
#include <string>

namespace kalvo::testing {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        set(zone);
    }
    ~ScopedTimeZone() { set(previous_ ? previous_->c_str() : nullptr); }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    static void set(const char* zone) {
#ifdef _WIN32
        _putenv_s("TZ", zone ? zone : "");  // the empty value removes it
#else
        zone ? ::setenv("TZ", zone, 1) : ::unsetenv("TZ");
#endif
    }
    std::optional<std::string> previous_;
};

} // namespace kalvo::testing
