#pragma once
// The shell's one piece of WebView2 code (Windows): wx 3.2 cannot register a scheme handler
// on its Edge back end, so the page is served from the embedded assets through WebView2's own
// resource-request interception, for APP_ORIGIN only; and what wx leaves at WebView2's
// defaults (zoom keys, the web view's processes) is set up here.

#include <functional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

class wxWebView;

namespace kalvo {

// What becomes of the web view's processes, told on the main thread.
struct EdgeProcessWatch {
    // The page's renderer ended or stopped responding ("ended", "stopped responding"): the
    // browser stays, and the page can be loaded again.
    std::function<void(std::string_view reason)> page_process_ended;
    // The browser process ended: the web view is gone for good.
    std::function<void()> browser_ended;
};

// Prepares a web view that WebView2 has created (wx has sent wxEVT_WEBVIEW_CREATED): zoom hot
// keys off, `watch` told of process failures, and every request under APP_ORIGIN answered
// from `assets` from now on. Returns why it could not, in words for the user; empty on
// success. `view` must be a wxWebView of the Edge back end; `assets` must outlive it.
std::string prepare_edge_web_view(wxWebView& view, const EmbeddedAssets& assets, EdgeProcessWatch watch);

} // namespace kalvo
