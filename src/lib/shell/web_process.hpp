#pragma once
// The web view's content process: told when it ends by itself, and a bound on how often the
// window's page is loaded again after that.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>

class wxWebView;

namespace kalvo {

// When the page may be loaded again after its process ended: at once, unless `limit` reloads
// already fall within the last `period`, in which case the next waits until the oldest of them
// leaves it. A page that brings its process down at every load then costs at most `limit`
// process starts a period, and the window still comes back once the cause has passed.
class ReloadThrottle {
public:
    using Clock = std::chrono::steady_clock;

    ReloadThrottle(std::size_t limit, Clock::duration period) : limit_(limit), period_(period) {}

    // The time of the next reload, which is recorded as taken.
    Clock::time_point schedule(Clock::time_point now);

private:
    std::size_t limit_;
    Clock::duration period_;
    std::deque<Clock::time_point> taken_;  // the last `limit_` reloads, oldest first
};

// Calls `ended` on the main thread, with a short reason ("crashed", "exceeded its memory
// limit"), each time the content process of `view` ends without the program asking for it.
// Returns false where the web view back end cannot tell.
bool watch_web_process(wxWebView& view, std::function<void(std::string_view reason)> ended);

} // namespace kalvo
