#pragma once
// The seam between the window (shell.cpp) and the engine under its one web view: how the web
// view is started and made ready for the page, what becomes of its processes, and how the
// window is brought to the front. The window's platform-neutral life stays in shell.cpp; each
// engine's side lives beside its own code: web_process.cpp for WebKitGTK, edge_host.cpp for
// WebView2 (creation and its deadline, a new web view after a lost browser process, the
// session's end, the foreground lock).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/assets.hpp"

class wxTopLevelWindow;
class wxWebView;

namespace kalvo {

// The window's side, called on the main thread.
class WebViewWindow {
public:
    // Makes the window's web view afresh (the first one, or a new one after the old one was
    // lost, which is hidden and destroyed later), with the page's message handler and the
    // window's own bindings. Null when the back end refuses to make one.
    virtual wxWebView* make_web_view() = 0;
    // The web view is ready for the page: it is loaded.
    virtual void load_page() = 0;
    // The page's process ended, or hung for good: the page is loaded again (at most 3 a minute).
    virtual void page_process_ended(std::string_view reason) = 0;
    // The page cannot be shown any more: the user is told `what` (after the window's name) and
    // the program exits 101.
    virtual void fail(const std::string& what) = 0;
    // The session is ending: the program exits 0 at once and without a message, once a save
    // under way has finished.
    [[noreturn]] virtual void end_quietly() = 0;

protected:
    ~WebViewWindow() = default;
};

class WebViewHost {
public:
    virtual ~WebViewHost() = default;
    // A message came from the page: its process answers.
    virtual void page_spoke() = 0;
};

// Starts the engine's side for `window`: makes its web view, puts `bridge_script` (when not
// empty) into every document of it, and loads the page once the web view is ready for it.
// `assets` must outlive the host.
std::unique_ptr<WebViewHost> start_web_view_host(WebViewWindow& window, const EmbeddedAssets& assets,
                                                 std::string bridge_script);

// Brings `window` to the front as far as the system lets a program in the background.
void bring_to_front(wxTopLevelWindow& window);

#ifdef _WIN32
// Windows' end of the session as told to `window` (WM_QUERYENDSESSION, WM_ENDSESSION): true
// when `message` is one of them, with the window procedure's answer in `result`. Called from
// the window's own window procedure, in place of the toolkit's handling.
bool session_end_message(WebViewWindow& window, unsigned message, std::uintptr_t wparam, std::intptr_t& result);
#endif

} // namespace kalvo
