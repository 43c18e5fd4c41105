#include "shell/web_process.hpp"

#include <algorithm>
#include <utility>

#include <wx/webview.h>

#ifdef __WXGTK__
#include <webkit2/webkit2.h>
#endif

namespace kalvo {

ReloadThrottle::Clock::time_point ReloadThrottle::schedule(Clock::time_point now) {
    Clock::time_point at = now;
    if (limit_ == 0) return at;
    if (taken_.size() == limit_) {
        at = std::max(now, taken_.front() + period_);
        taken_.pop_front();
    }
    taken_.push_back(at);
    return at;
}

#ifdef __WXGTK__

namespace {

using EndedHandler = std::function<void(std::string_view)>;

void on_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason, gpointer data) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        // The usual cause is the GL driver (seen with Mesa's software rasteriser on machines
        // without a GPU): the reloaded page paints without GL compositing, which holds up.
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web_view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        (*static_cast<EndedHandler*>(data))("crashed");
        break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        (*static_cast<EndedHandler*>(data))("exceeded its memory limit");
        break;
    default:  // ended on the program's own request
        break;
    }
}

} // namespace

bool watch_web_process(wxWebView& view, std::function<void(std::string_view reason)> ended) {
    auto* web_view = static_cast<WebKitWebView*>(view.GetNativeBackend());
    if (web_view == nullptr) return false;
    // The handler lives as long as the connection: it goes with the widget.
    g_signal_connect_data(
        web_view, "web-process-terminated", G_CALLBACK(on_terminated), new EndedHandler(std::move(ended)),
        [](gpointer data, GClosure*) { delete static_cast<EndedHandler*>(data); }, GConnectFlags{});
    return true;
}

#else

bool watch_web_process(wxWebView&, std::function<void(std::string_view)>) { return false; }

#endif

} // namespace kalvo
