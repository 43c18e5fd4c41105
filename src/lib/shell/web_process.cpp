#include "shell/web_process.hpp"

#include "shell/web_view_host.hpp"

#include <algorithm>
#include <utility>

#include <wx/toplevel.h>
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

std::optional<unsigned> StallWatch::unresponsive(Clock::time_point now) {
    if (since_) return std::nullopt;
    since_ = now;
    return ++stall_;
}

void StallWatch::answered(unsigned stall) {
    if (stall == stall_) since_.reset();
}

std::optional<StallWatch::Clock::time_point> StallWatch::deadline() const {
    if (!since_) return std::nullopt;
    return *since_ + limit_;
}

bool StallWatch::overdue(Clock::time_point now) {
    if (!since_ || now - *since_ < limit_) return false;
    since_.reset();
    return true;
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

bool paints_backdrop_filters(wxWebView& view) {
    auto* web_view = static_cast<WebKitWebView*>(view.GetNativeBackend());
    if (web_view == nullptr) return true;
    return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(web_view)) !=
           WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// No key and every modifier: nothing a person can type.
constexpr guint MARKER_MODIFIERS = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK;

bool queue_key_marker(wxWebView& view) {
    auto* web_view = static_cast<WebKitWebView*>(view.GetNativeBackend());
    if (web_view == nullptr) return false;
    GtkWidget* widget = GTK_WIDGET(web_view);
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* keyboard = seat != nullptr ? gdk_seat_get_keyboard(seat) : nullptr;
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = GDK_KEY_VoidSymbol;
        event->key.state = MARKER_MODIFIERS;
        event->key.string = g_strdup("");
        if (keyboard != nullptr) gdk_event_set_device(event, keyboard);
        // Straight to the web view, as its own key: no window shortcut sees it.
        gboolean ignored = FALSE;
        g_signal_emit_by_name(widget, type == GDK_KEY_PRESS ? "key-press-event" : "key-release-event", event, &ignored);
        gdk_event_free(event);
    }
    return true;
}

namespace {

// WebKitGTK makes its web view at once, takes scripts for every document at once, and tells of
// its web process by itself.
class WebKitHost final : public WebViewHost {
public:
    void page_spoke() override {}
};

} // namespace

std::unique_ptr<WebViewHost> start_web_view_host(WebViewWindow& window, const EmbeddedAssets& /*assets*/,
                                                 std::string bridge_script) {
    wxWebView* view = window.make_web_view();
    if (view == nullptr) return std::make_unique<WebKitHost>();
    if (!bridge_script.empty())
        view->AddUserScript(wxString::FromUTF8(bridge_script), wxWEBVIEW_INJECT_AT_DOCUMENT_START);
    watch_web_process(*view, [&window](std::string_view reason) { window.page_process_ended(reason); });
    window.load_page();
    return std::make_unique<WebKitHost>();
}

void bring_to_front(wxTopLevelWindow& window) { window.Raise(); }

#else

bool watch_web_process(wxWebView&, std::function<void(std::string_view)>) { return false; }
bool paints_backdrop_filters(wxWebView&) { return true; }
bool queue_key_marker(wxWebView&) { return false; }

#endif

} // namespace kalvo
