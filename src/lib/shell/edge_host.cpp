// The window's web view on WebView2 (Windows): its asynchronous creation and the bound on it,
// the page loaded only once its bridge is sure to be in the first document, what becomes of
// the web view's processes, a new web view after a lost browser process, the end of the
// session, and the foreground lock.
#include "shell/web_view_host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/app.h>
#include <wx/msw/wrapwin.h>
#include <wx/timer.h>
#include <wx/toplevel.h>
#include <wx/webview.h>

#include "shell/edge.hpp"
#include "shell/web_process.hpp"

namespace kalvo {

namespace {

using Clock = std::chrono::steady_clock;

// A cold first start of WebView2 (its browser process, a new user data folder) takes seconds;
// this bounds a start that has hung, up to WebView2's confirmation of the page's scripts.
constexpr int START_LIMIT_S = 30;
// A page is loaded again only when it has stopped answering for this long: a click during a
// few seconds' stall on a busy computer must not throw away what the user was typing.
constexpr auto STALL_LIMIT = std::chrono::seconds(30);
// A browser process that ends is replaced by a new web view this often at most; more often, and
// the cause (the runtime removed, a policy, a broken installation) is not passing.
constexpr std::size_t RESTART_LIMIT = 3;
constexpr auto RESTART_PERIOD = std::chrono::minutes(10);

// Windows has asked whether the session may end (WM_QUERYENDSESSION), and has not said since
// that it was cancelled. WebView2 ends its browser processes then, which is no fault of the
// program's: nothing may hold up the end of the session, no message, no new web view.
bool session_end_asked = false;

bool session_ending() { return session_end_asked || GetSystemMetrics(SM_SHUTTINGDOWN) != 0; }

class EdgeHost final : public wxEvtHandler, public WebViewHost {
public:
    EdgeHost(WebViewWindow& window, const EmbeddedAssets& assets, std::string bridge_script)
        : window_(window), assets_(assets), deadline_(this), stall_timer_(this) {
        if (!bridge_script.empty()) scripts_.push_back(std::move(bridge_script));
        Bind(
            wxEVT_TIMER,
            [this](wxTimerEvent&) {
                if (!ready_) start_failed("Microsoft Edge WebView2 did not start within " + std::to_string(START_LIMIT_S) + " s");
            },
            deadline_.GetId());
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { check_stall(); }, stall_timer_.GetId());
        start();
    }

    void page_spoke() override { end_stall(); }

private:
    // Makes a web view and waits for WebView2 to create it.
    void start() {
        ++generation_;
        ready_ = false;
        wxWebView* view = window_.make_web_view();
        if (view == nullptr) {
            start_failed("Microsoft Edge WebView2 did not start (no web view could be made)");
            return;
        }
        view_ = view;
        const unsigned generation = generation_;
        view->Bind(wxEVT_WEBVIEW_CREATED, [this, generation](wxWebViewEvent&) {
            if (generation == generation_) on_created();
        });
        view->Bind(wxEVT_WEBVIEW_ERROR, [this, generation](wxWebViewEvent& event) {
            // Before the web view is ready, an error without an address is creation's own.
            if (generation == generation_ && !ready_ && event.GetURL().empty())
                start_failed("Microsoft Edge WebView2 did not start (" + event.GetString().utf8_string() + ")");
            event.Skip();
        });
        deadline_.StartOnce(START_LIMIT_S * 1000);
    }

    // WebView2 tells of its processes and scripts from inside its own calls; the host acts on
    // them from the event loop, and only for the web view it has now.
    template <typename... Args, typename Act>
    std::function<void(Args...)> later(Act act) {
        return [this, act, alive = std::weak_ptr<int>(alive_), generation = generation_](Args... args) {
            if (alive.expired()) return;
            CallAfter([this, act, generation, args...] {
                if (generation == generation_) act(args...);
            });
        };
    }

    void on_created() {
        EdgeProcessWatch watch;
        watch.page_process_ended = later([this] { page_process_ended(); });
        watch.page_unresponsive = later([this] { page_unresponsive(); });
        watch.browser_ended = later([this] { browser_ended(); });
        auto confirmed = later<std::string>([this](const std::string& failure) { scripts_ready(failure); });
        const std::string failure = prepare_edge_web_view(*view_, assets_, std::move(watch), scripts_, confirmed);
        if (!failure.empty()) start_failed(failure);
    }

    // The page goes to the web view only once its scripts are sure to run in the first document.
    void scripts_ready(const std::string& failure) {
        if (ready_ || failed_) return;
        if (!failure.empty()) {
            start_failed(failure);
            return;
        }
        ready_ = true;
        restarting_ = false;
        deadline_.Stop();
        window_.load_page();
    }

    void start_failed(const std::string& cause) {
        if (failed_) return;
        failed_ = true;
        deadline_.Stop();
        if (!restarting_) {
            window_.fail("could not show its page: " + cause);
        } else if (session_ending()) {
            window_.end_quietly();
        } else {
            window_.fail("lost its page: the Microsoft Edge WebView2 browser process ended, and WebView2 could not start again: " +
                         cause);
        }
    }

    void page_process_ended() {
        end_stall();
        window_.page_process_ended("ended");
    }

    // WebView2 repeats its report while the page does not answer input, at a pace of its own
    // (every few seconds, or 15 s and more apart), and an idle page sends nothing: the page is
    // asked at the first report, and only a renderer that answers runs the script.
    void page_unresponsive() {
        const std::optional<unsigned> stall = stall_.unresponsive(Clock::now());
        if (!stall) return;
        ask_edge_page(*view_, later([this, stall = *stall] { stall_.answered(stall); }));
        check_stall();
    }

    void check_stall() {
        const Clock::time_point now = Clock::now();
        if (stall_.overdue(now)) {
            window_.page_process_ended("stopped responding for " +
                                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(STALL_LIMIT).count()) +
                                       " s");
        } else if (const std::optional<Clock::time_point> deadline = stall_.deadline()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
            stall_timer_.StartOnce(std::max(1, static_cast<int>(wait.count())));
        }
    }

    void end_stall() {
        stall_.end();
        stall_timer_.Stop();
    }

    // Every WebView2 object of the web view went with its browser process; the window gets a
    // new web view (a new environment, controller and page), while blocking and the bridge go on.
    void browser_ended() {
        if (session_ending()) window_.end_quietly();
        const Clock::time_point now = Clock::now();
        if (restarts_.schedule(now) > now) {
            window_.fail("lost its page: the Microsoft Edge WebView2 browser process ended " +
                         std::to_string(RESTART_LIMIT + 1) + " times within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::minutes>(RESTART_PERIOD).count()) +
                         " minutes");
            return;
        }
        std::fputs("kalvo-shell: the Microsoft Edge WebView2 browser process ended; starting WebView2 again\n", stderr);
        restarting_ = true;
        end_stall();
        start();
    }

    WebViewWindow& window_;
    const EmbeddedAssets& assets_;
    std::vector<std::string> scripts_;
    wxTimer deadline_;
    wxWebView* view_ = nullptr;
    unsigned generation_ = 0;  // of the web view: what WebView2 tells of an older one is dropped
    bool ready_ = false;       // the page has been loaded into the current web view
    bool failed_ = false;
    bool restarting_ = false;  // the current web view replaces one whose browser process ended
    StallWatch stall_{STALL_LIMIT};
    wxTimer stall_timer_;  // at the stall's deadline
    ReloadThrottle restarts_{RESTART_LIMIT, RESTART_PERIOD};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for WebView2's calls after the host is gone
};

// Whether the window's thread takes its messages: a thread that is hung (or stuck in a long
// call) would hold up whoever shares its input state.
bool answers(HWND window) {
    if (IsHungAppWindow(window)) return false;
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 100, &result) != 0;
}

} // namespace

bool session_end_message(WebViewWindow& window, unsigned message, std::uintptr_t wparam, std::intptr_t& result) {
    if (message == WM_QUERYENDSESSION) {
        // Yes, and nothing ends yet: another program may still hold the session up and its user
        // cancel the end, and blocking must then go on.
        session_end_asked = true;
        result = TRUE;
        return true;
    }
    if (message != WM_ENDSESSION) return false;
    // The session ends (or Restart Manager closes the program): Windows may end the process
    // as soon as this returns.
    if (wparam != FALSE) window.end_quietly();
    // Cancelled: a browser process that ends from now on is lost as on any other day.
    session_end_asked = false;
    result = 0;
    return true;
}

std::unique_ptr<WebViewHost> start_web_view_host(WebViewWindow& window, const EmbeddedAssets& assets,
                                                 std::string bridge_script) {
    return std::make_unique<EdgeHost>(window, assets, std::move(bridge_script));
}

// Windows gives the foreground only to the process that has it (or got the last input): a
// background program's SetForegroundWindow merely flashes its taskbar button. The documented
// way past that lock for a window that must be seen (the blocking notice) is to share input
// state with the foreground window's thread for the moment of the switch (AttachThreadInput),
// which makes this thread's calls count as the foreground's own, and to detach again at once.
// The foreground thread is the one attached to ours, so that on detaching it is the one given
// a fresh input state, and ours keeps the activation it just took. Chosen over a synthetic Alt
// key press (SendInput), which other programs would receive as a key stroke.
// With the queues attached, the switch waits for the foreground window to handle its
// deactivation: a hung foreground window (often the browser just sent Ctrl+W) would hang this
// thread with it. Such a window is left alone, and the window is raised without attaching.
void bring_to_front(wxTopLevelWindow& window) {
    HWND own = window.GetHWND();
    const DWORD own_thread = GetCurrentThreadId();
    HWND foreground = GetForegroundWindow();
    const DWORD foreground_thread = foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    const bool attached = foreground_thread != 0 && foreground_thread != own_thread && answers(foreground) &&
                          AttachThreadInput(foreground_thread, own_thread, TRUE);
    BringWindowToTop(own);
    SetForegroundWindow(own);
    SetActiveWindow(own);
    if (attached) AttachThreadInput(foreground_thread, own_thread, FALSE);
}

} // namespace kalvo
