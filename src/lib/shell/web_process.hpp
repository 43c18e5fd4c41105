#pragma once
// The web view's content process: told when it ends by itself, and a bound on how often the
// window's page is loaded again after that.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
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

// Tells a page that hangs for good from one that is only slow. WebView2 reports a page that
// does not answer input as unresponsive, and repeats the report every few seconds, or every 15
// and more, while that lasts; a busy computer is enough to hold a page up for seconds. The
// page is asked instead, at the first report of a stall: a renderer that answers ends the
// stall, and one that has not answered `limit` after that first report calls for loading the
// page again. A page that is only idle sends nothing, so its own messages cannot tell.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit StallWatch(Clock::duration limit) : limit_(limit) {}

    // One report, at `now`. At the first report of a stall: the stall's number, with which the
    // page is to be asked whether it answers; nothing while a stall is already being watched.
    std::optional<unsigned> unresponsive(Clock::time_point now);
    // The page answered the question of stall `stall`. An answer to an older stall's question
    // says nothing of the stall being watched now.
    void answered(unsigned stall);
    // The page spoke, or its renderer is gone: whatever stall came before is over.
    void end() { since_.reset(); }
    // When the stall being watched calls for a reload unless the page answers first.
    std::optional<Clock::time_point> deadline() const;
    // True when the stall being watched has gone unanswered for `limit` at `now`: the page is
    // to be loaded again, and the watch starts afresh.
    bool overdue(Clock::time_point now);

private:
    Clock::duration limit_;
    std::optional<Clock::time_point> since_;  // the first report of the stall being watched
    unsigned stall_ = 0;                      // its number
};

// Calls `ended` on the main thread, with a short reason ("crashed", "exceeded its memory
// limit"), each time the content process of `view` ends without the program asking for it.
// Returns false where the web view back end cannot tell.
bool watch_web_process(wxWebView& view, std::function<void(std::string_view reason)> ended);

// Whether the web view paints CSS backdrop filters. WebKitGTK does not while it draws without
// GL compositing: when WEBKIT_DISABLE_COMPOSITING_MODE is set, where it cannot use GL, or after
// a crash of its process (see watch_web_process). Its hardware acceleration policy says which.
bool paints_backdrop_filters(wxWebView& view);

// Puts a marker key (a key press and release of no key: VoidSymbol) into the web view's queue
// of key events, behind every key the user pressed before. WebKitGTK hands the page one key at
// a time, each once the page has handled the one before, while clicks travel apart and may
// overtake keys still waiting; when the marker reaches the page, every earlier key has been
// handled. Returns false where the web view has no such queue (WebView2 keeps keys and clicks
// in one order) or the marker cannot be queued.
bool queue_key_marker(wxWebView& view);

} // namespace kalvo
