#pragma once
// The shell's one piece of WebView2 code (Windows): wx 3.2 cannot register a scheme handler
// on its Edge back end, so the page is served from the embedded assets through WebView2's own
// resource-request interception, for APP_ORIGIN only; and what wx leaves at WebView2's
// defaults (zoom keys, the web view's processes) is set up here.

#include <functional>
#include <string>
#include <vector>

#include "shell/assets.hpp"

class wxWebView;

namespace kalvo {

// What becomes of the web view's processes, told from WebView2's own calls on the main thread.
struct EdgeProcessWatch {
    // The page's renderer ended: the browser stays, and the page can be loaded again.
    std::function<void()> page_process_ended;
    // The page did not answer input; repeated every few seconds while that lasts.
    std::function<void()> page_unresponsive;
    // The browser process ended: this web view is gone for good.
    std::function<void()> browser_ended;
};

// Prepares a web view that WebView2 has created (wx has sent wxEVT_WEBVIEW_CREATED): zoom hot
// keys off, `watch` told of process failures, every request under APP_ORIGIN answered from
// `assets` from now on, and each of `document_scripts` added to every document. Returns why it
// could not, in words for the user; empty on success. A script is sure to run only in documents
// created after WebView2 confirmed it: `scripts_ready` is called once every script is
// confirmed (empty) or at the first that is refused (why); not at all when this returns a
// failure. `view` must be a wxWebView of the Edge back end; `assets` must outlive it.
std::string prepare_edge_web_view(wxWebView& view, const EmbeddedAssets& assets, EdgeProcessWatch watch,
                                  const std::vector<std::string>& document_scripts,
                                  std::function<void(std::string failure)> scripts_ready);

// Runs a script that does nothing in the page of `view` (prepared as above), and calls
// `answered` once a renderer has run it: a page that does not answer runs no script, and its
// answer comes only when it does. Nothing is called when the script cannot run or fails.
// Straight through ExecuteScript rather than wx's RunScriptAsync,
// whose result event comes also without any renderer (at once when WebView2 refuses the call
// or reports an error) and goes to the wxWebView object, which must then still exist.
void ask_edge_page(wxWebView& view, std::function<void()> answered);

} // namespace kalvo
