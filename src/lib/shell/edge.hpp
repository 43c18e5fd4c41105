#pragma once
// The shell's one piece of WebView2 code (Windows): wx 3.2 cannot register a scheme handler
// on its Edge back end, so the page is served from the embedded assets through WebView2's own
// resource-request interception, for APP_ORIGIN only.

#include "shell/assets.hpp"

class wxWebView;

namespace kalvo {

enum class EdgeServing {
    waiting,  // the web view has no ICoreWebView2 yet: WebView2 creates it asynchronously
    serving,  // every request under APP_ORIGIN is answered from `assets` from now on
    failed,   // the runtime refused a call; the reason is on standard error
};

// `view` must be a wxWebView of the Edge back end; `assets` must outlive it.
EdgeServing serve_assets_on_edge(wxWebView& view, const EmbeddedAssets& assets);

} // namespace kalvo
