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
// does not answer input as unresponsive, and repeats the report every few seconds until it
// answers again; a busy computer is enough to hold a page up for seconds. Only reports that
// keep coming for `sustained`, none more than `gap` after the one before and with no message
// from the page between them, call for loading the page again.
class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    StallWatch(Clock::duration sustained, Clock::duration gap) : sustained_(sustained), gap_(gap) {}

    // One report, at `now`. True when the page has stalled for good and is to be loaded again;
    // the watch then starts afresh.
    bool unresponsive(Clock::time_point now);
    // The page spoke: whatever stall came before is over.
    void page_spoke() { since_.reset(); }

private:
    Clock::duration sustained_;
    Clock::duration gap_;
    std::optional<Clock::time_point> since_;  // the first report of the stall
    Clock::time_point last_{};                // the latest report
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
