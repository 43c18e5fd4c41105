#include "shell/shell.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/filesys.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include "core/fatal.hpp"
#include "core/process_exit.hpp"
#include "shell/display.hpp"
#include "shell/page_bridge.hpp"
#include "shell/web_process.hpp"
#include "shell/web_view_host.hpp"

#ifdef __WXMSW__
#include <wx/msw/private.h>
#include <shlobj.h>

#include "core/utf.hpp"
#endif

namespace kalvo {

namespace {

class ShellWxApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

#ifdef __WXMSW__
// Edge (WebView2) and nothing else: wx's other Windows back end, Internet Explorer, cannot run
// the page, and a user would get a blank window.
const char* const WEB_VIEW_BACKEND = wxWebViewBackendEdge;
#else
const char* const WEB_VIEW_BACKEND = wxWebViewBackendDefault;
#endif

// How long a replaced web view is kept, hidden, for the answers it may still be owed.
constexpr int RETIRED_WEB_VIEW_MS = 30'000;

#ifdef KALVO_SHELL_WITHOUT_WEB_VIEW
// A test build of the shell whose windows hold no web view: it runs where no web view runtime
// is installed (Wine) and checks everything around the page.
constexpr bool WITH_WEB_VIEW = false;
#else
constexpr bool WITH_WEB_VIEW = true;
#endif

// Why the web view back end cannot start, in words for the user.
std::string web_view_unavailable([[maybe_unused]] const std::string& product_name) {
#ifdef __WXMSW__
    // wx asks the loader beside the program for an installed runtime; without the loader it
    // cannot even ask.
    if (HMODULE loader = LoadLibraryW(L"WebView2Loader.dll")) {
        FreeLibrary(loader);
        return product_name + " needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. "
               "Install the Microsoft Edge WebView2 Runtime from Microsoft and start " + product_name + " again.";
    }
    return "WebView2Loader.dll is missing: it belongs in the folder of the program.";
#else
    return "no web view back end is available";
#endif
}

// A memory stream that owns its bytes, for the web view to read an asset from.
struct OwnedBytes {
    std::vector<std::uint8_t> bytes;
};
class OwnedMemoryStream : private OwnedBytes, public wxMemoryInputStream {
public:
    explicit OwnedMemoryStream(std::vector<std::uint8_t> data)
        : OwnedBytes{std::move(data)}, wxMemoryInputStream(bytes.data(), bytes.size()) {}
};

// Serves EMBEDDED_ASSETS under the application's own scheme.
class AssetHandler : public wxWebViewHandler {
public:
    explicit AssetHandler(const EmbeddedAssets& assets) : wxWebViewHandler(wxString(APP_SCHEME.data())), assets_(assets) {}

    wxFSFile* GetFile(const wxString& uri) override {
        const std::string url = uri.utf8_string();
        std::optional<ServedAsset> served = serve_asset(assets_, request_path_of(url));
        if (!served) return nullptr;
        const wxString type(served->content_type.data(), served->content_type.size());
        return new wxFSFile(new OwnedMemoryStream(std::move(served->bytes)), uri, type, wxString(), wxDateTime::Now());
    }

private:
    const EmbeddedAssets& assets_;
};

wxIcon make_icon(const WindowIcon& icon) {
    wxImage image(icon.width, icon.height);
    image.InitAlpha();
    for (int y = 0; y < icon.height; ++y)
        for (int x = 0; x < icon.width; ++x) {
            const std::uint8_t* p = &icon.rgba[static_cast<std::size_t>((y * icon.width + x) * 4)];
            image.SetRGB(x, y, p[0], p[1], p[2]);
            image.SetAlpha(x, y, p[3]);
        }
    wxIcon result;
    result.CopyFromBitmap(wxBitmap(image));
    return result;
}

} // namespace

struct ShellWindow;

struct ShellCore {
    PackagedContext context;
    SetupHook setup;
    CommandHandler handler;
    RefusalObserver refused;
    TrafficObserver traffic;
    std::optional<std::filesystem::path> data_dir;

    std::mutex state_mutex;
    std::unique_ptr<BlockerState> state;
    std::atomic<BlockerState*> state_ptr{nullptr};

    // Main thread only.
    std::map<std::string, ShellWindow*, std::less<>> windows;
    std::exception_ptr setup_failure;
    bool setup_done = false;
    std::weak_ptr<ShellCore> self;

    void create_window(const WindowConfig& config);
    void on_ready();
    // Ends the event loop with a fatal error, as a failure of the setup hook does: the user is
    // told `message` and the program exits 101.
    void fail(std::string message, SourceLocation where = SourceLocation::current());
    void dispatch_event(const std::string& event, const std::string& payload);
    void focus(const std::string& label);
};

struct ShellWindow : public wxFrame, private WebViewWindow {
    ShellWindow(ShellCore& core, const WindowConfig& config)
        : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(config.title)), core_(core), label_(config.label),
          page_url_(app_url(config.page)), reload_timer_(this), retired_timer_(this) {
        SetIcon(make_icon(core.context.default_window_icon));
        SetClientSize(FromDIP(wxSize(static_cast<int>(config.width), static_cast<int>(config.height))));
        // The page pauses its decorations while nobody looks: it is told when the window gains
        // or loses the focus.
        Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& event) {
            active_ = event.GetActive();
            tell_window_focus();
            event.Skip();
        });
        Bind(wxEVT_ICONIZE, [this](wxIconizeEvent& event) {
            iconized_ = event.IsIconized();
            tell_window_focus();
            event.Skip();
        });
        // wx lays out a frame's only child by itself, but not while a replaced web view is kept
        // beside the current one: the window does it itself, after every size change.
        Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
            if (!IsBeingDeleted()) lay_out_web_view();
            event.Skip();
        });
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { load_page(); }, reload_timer_.GetId());
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) { destroy_retired_web_views(); }, retired_timer_.GetId());
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
            core_.windows.erase(label_);
            event.Skip();
        });
        if (WITH_WEB_VIEW) {
            // The bridge objects go only into windows the capability covers; the native side
            // checks every message all the same.
            std::string bridge;
            if (core_.context.permissions.allows_commands(label_, page_url_)) bridge = page_bridge_script();
            host_ = start_web_view_host(*this, core_.context.assets, std::move(bridge));
        }
        Show();
    }

    wxWebView* make_web_view() override {
        if (view_ != nullptr) retire_web_view(view_);
        view_ = nullptr;
        listened_.clear();  // the page's listeners go with its web view
        // A reload still waiting for its turn was the old web view's. The new one gets the page
        // once its host has it ready; loaded before, wx would navigate to it as soon as
        // WebView2 has created the web view, before the page's origin is served and its bridge
        // is in place.
        reload_timer_.Stop();
        wxWebView* view = wxWebView::New(WEB_VIEW_BACKEND);
#ifdef __WXMSW__
        // No first address: wx's Edge back end would navigate to it as soon as WebView2 has
        // created the web view, racing the page's own navigation once our origin is served.
        const char* const first_url = "";
#else
        const char* const first_url = "about:blank";
#endif
        if (view == nullptr || !view->Create(this, wxID_ANY, first_url)) {
            delete view;
            // At start-up this is the window's own failure; later its host tells why.
            if (host_ == nullptr) fatal("the window \"" + label_ + "\" could not be created: its web view did not start");
            return nullptr;
        }
        // A web view made in place of a lost one is laid out over the window's client area now;
        // the first one is when the window shows.
        const bool replacing = host_ != nullptr;
        view_ = view;
        if (replacing) lay_out_web_view();
#ifndef __WXMSW__
        // WebKitGTK keeps one handler per scheme for the whole process (the first window's);
        // the program has one window, which outlives every request.
        if (core_.windows.empty())
            view_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new AssetHandler(core_.context.assets)));
#endif
        view_->AddScriptMessageHandler(wxString(MESSAGE_HANDLER_NAME.data()));
        view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &ShellWindow::on_message, this);
        // Each new document is told where things stand.
        view_->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent& event) {
            active_ = IsActive();
            tell_window_focus();
            // Asked at each load: after a crash the reloaded page draws without compositing.
            if (page_is_ours()) run_script(backdrop_blur_script(paints_backdrop_filters(*view_)));
            event.Skip();
        });
        return view_;
    }

    void fail(const std::string& what) override { core_.fail("the window \"" + label_ + "\" " + what); }

    [[noreturn]] void end_quietly() override {
        ShellHandle app(core_.self.lock());
        exit_after_saves(app, 0);
    }

#ifdef __WXMSW__
    // The toolkit's own answer to the end of the session would close the window at the query,
    // before Windows knows whether the session ends at all.
    WXLRESULT MSWWindowProc(WXUINT message, WXWPARAM wparam, WXLPARAM lparam) override {
        std::intptr_t result = 0;
        if (session_end_message(*this, message, wparam, result)) return result;
        return wxFrame::MSWWindowProc(message, wparam, lparam);
    }
#endif

    // A web view replaced after its engine was lost may still be owed answers to calls made just
    // before (WebView2 completes a script run later, from the event loop, and the toolkit hands
    // the answer to the web view object). It is hidden now and destroyed once such answers have
    // long arrived.
    void retire_web_view(wxWebView* view) {
        view->Hide();
        retired_.push_back(view);
        retired_timer_.StartOnce(RETIRED_WEB_VIEW_MS);
    }

    void destroy_retired_web_views() {
        for (wxWebView* view : retired_) view->Destroy();
        retired_.clear();
    }

    // The current web view fills the client area.
    void lay_out_web_view() {
        if (view_ == nullptr) return;
        const wxSize client = GetClientSize();
        view_->SetSize(0, 0, client.x, client.y);
    }

    void run_script(const std::string& script) {
        if (view_ != nullptr) view_->RunScriptAsync(wxString::FromUTF8(script));
    }

    void load_page() override {
        if (view_ != nullptr) view_->LoadURL(wxString::FromUTF8(page_url_));
    }

    void tell_window_focus() {
        if (page_is_ours()) run_script(window_focus_script(active_ && !iconized_));
    }

    // Without its process the window stays blank: the page is loaded again and starts afresh,
    // asking for the state, which the native side still holds.
    void page_process_ended(std::string_view reason) override {
        listened_.clear();  // the page's listeners went with it
        if (reload_timer_.IsRunning()) return;
        using namespace std::chrono;
        const auto now = ReloadThrottle::Clock::now();
        const auto wait = ceil<milliseconds>(reload_throttle_.schedule(now) - now);
        std::fprintf(stderr, "kalvo-shell: the web view process of window \"%s\" %.*s; reloading its page", label_.c_str(),
                     static_cast<int>(reason.size()), reason.data());
        if (wait.count() > 0) {
            std::fprintf(stderr, " in %lld s\n", static_cast<long long>(ceil<seconds>(wait).count()));
            reload_timer_.StartOnce(static_cast<int>(wait.count()));
        } else {
            std::fputs("\n", stderr);
            load_page();
        }
    }

    bool observed() const { return static_cast<bool>(core_.traffic); }
    void observe(std::string_view kind, std::string_view name, std::string_view json) {
        if (observed()) core_.traffic(PageTraffic{label_, kind, name, json});
    }

    // Scripts go to the page only while it is one of ours: a reply or an event never reaches
    // a page of another origin that the window may have navigated to.
    bool page_is_ours() const { return view_ != nullptr && is_app_origin(view_->GetCurrentURL().utf8_string()); }

    void on_message(wxWebViewEvent& event) {
        const std::string url = event.GetURL().utf8_string();
        const std::string text = event.GetString().utf8_string();
        // Creating a window spins nested event loops inside the toolkit, so a page may speak
        // before the setup hook has run; its messages wait for it.
        if (!core_.setup_done) {
            early_.emplace_back(url, text);
            return;
        }
        handle_message(url, text);
    }

    void handle_early_messages() {
        for (const auto& [url, text] : std::exchange(early_, {})) handle_message(url, text);
    }

    void handle_message(const std::string& url, const std::string& text) {
        std::optional<PageMessage> message = parse_page_message(text);
        const std::string_view kind = !message                                  ? "malformed"
                                      : message->kind == PageMessage::Kind::invoke ? "invoke"
                                      : message->kind == PageMessage::Kind::keys   ? "keys"
                                                                                   : "listen";
        const ResolvedPermissions& permissions = core_.context.permissions;
        const bool allowed = message && (message->kind == PageMessage::Kind::listen
                                             ? permissions.allows(OP_EVENT_LISTEN, label_, url)
                                             : permissions.allows_commands(label_, url));
        if (!allowed) {
            if (core_.refused) core_.refused(label_, url, kind);
            return;
        }
        // A new document registers its own listeners; which document is the newest is told by
        // the messages themselves, as the web views report navigations at different moments
        // (WebKitGTK before the new page's scripts run, Edge after).
        if (message->document != document_) {
            document_ = message->document;
            listened_.clear();
        }
        // A page that speaks has a process that answers: a reload still waiting for its turn
        // would only throw away what the user is doing.
        reload_timer_.Stop();
        if (host_) host_->page_spoke();
        if (message->kind == PageMessage::Kind::keys) {
            const bool queued = view_ != nullptr && queue_key_marker(*view_);
            if (page_is_ours()) run_script(resolve_script(message->id, queued ? "true" : "false"));
        } else if (message->kind == PageMessage::Kind::listen) {
            listened_.insert(message->name);
            observe("listen", message->name, "null");
            run_script(resolve_script(message->id, "null"));
        } else {
            invoke(*message);
        }
    }

    void invoke(const PageMessage& message) {
        class Reply : public ReplyChannel {
        public:
            Reply(ShellWindow& window, const PageMessage& message) : window_(window), message_(message) {}
            void resolve(std::string json) override {
                send(resolve_script(message_.id, json), "resolve", json.empty() ? "null" : json);
            }
            void reject(std::string text) override {
                std::string json;  // only an observer needs the text as JSON
                if (window_.observed())
                    json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                send(reject_script(message_.id, text), "reject", json);
            }
            bool replied = false;

        private:
            void send(const std::string& script, std::string_view kind, std::string_view json) {
                if (replied) return;
                replied = true;
                if (!window_.page_is_ours()) return;
                window_.observe(kind, message_.name, json);
                window_.run_script(script);
            }
            ShellWindow& window_;
            const PageMessage& message_;
        } reply(*this, message);
        if (observed()) observe("invoke", message.name, message.args.dump());

        ShellHandle app(core_.self.lock());
        bool handled = false;
        try {
            handled = core_.handler && core_.handler(app, message.name, message.args, reply);
        } catch (const FatalError& error) {
            report_fatal("main", error);
            exit_after_saves(app, 101);
        } catch (const std::exception& error) {
            reply.reject(error.what());
            return;
        }
        if (!handled) reply.reject("command " + message.name + " not found");
    }

    void deliver(const std::string& event, const std::string& payload) {
        if (!listened_.contains(event) || !page_is_ours()) return;
        observe("event", event, payload);
        run_script(event_script(event, payload));
    }

    void focus() {
        Iconize(false);
        Show();
        bring_to_front(*this);
        SetFocus();
        if (view_ != nullptr) view_->SetFocus();
    }

    ShellCore& core_;
    std::string label_;
    std::string page_url_;
    wxWebView* view_ = nullptr;
    // At most three reloads a minute after the page's process ended.
    ReloadThrottle reload_throttle_{3, std::chrono::minutes(1)};
    wxTimer reload_timer_;
    wxTimer retired_timer_;
    std::vector<wxWebView*> retired_;  // replaced web views, destroyed by retired_timer_
    std::set<std::string, std::less<>> listened_;  // by the page's document `document_`
    std::string document_;
    std::vector<std::pair<std::string, std::string>> early_;
    bool active_ = false;
    bool iconized_ = false;
    std::unique_ptr<WebViewHost> host_;  // the engine's side of the web view
};

void ShellCore::create_window(const WindowConfig& config) {
    windows[config.label] = new ShellWindow(*this, config);
}

void ShellCore::on_ready() {
    try {
        for (const WindowConfig& config : context.config.windows) create_window(config);
        if (setup) {
            ShellHandle app(self.lock());
            setup(app);
        }
        setup_done = true;
        for (auto& [label, window] : windows) window->handle_early_messages();
    } catch (...) {
        if (!setup_failure) setup_failure = std::current_exception();
        wxTheApp->ExitMainLoop();
    }
}

void ShellCore::fail(std::string message, SourceLocation where) {
    if (setup_failure) return;  // the first failure is the one told
    setup_failure = std::make_exception_ptr(FatalError(std::move(message), where));
    // The user sees the message alone, not a blank window behind it.
    for (auto& [label, window] : windows) window->Hide();
    wxTheApp->ExitMainLoop();
}

void ShellCore::dispatch_event(const std::string& event, const std::string& payload) {
    for (auto& [label, window] : windows) window->deliver(event, payload);
}

void ShellCore::focus(const std::string& label) {
    if (const auto found = windows.find(label); found != windows.end()) found->second->focus();
}

BlockerState& ShellHandle::blocker_state() {
    BlockerState* state = core_->state_ptr.load(std::memory_order_acquire);
    if (state == nullptr) fatal("state not managed: BlockerState was never installed");
    return *state;
}

bool ShellHandle::manage(std::unique_ptr<BlockerState> state) {
    std::lock_guard lock(core_->state_mutex);
    if (core_->state) return false;
    core_->state = std::move(state);
    core_->state_ptr.store(core_->state.get(), std::memory_order_release);
    return true;
}

// Posted to the main thread from any thread, in the order of the calls, and never awaited:
// a caller holding the state lock cannot deadlock with a command waiting for that lock.
bool ShellHandle::emit(std::string_view event, std::string payload_json) {
    wxApp* app = wxTheApp;
    if (app == nullptr) return false;
    std::weak_ptr<ShellCore> core = core_;
    app->CallAfter([core, event = std::string(event), payload = std::move(payload_json)] {
        if (auto alive = core.lock()) alive->dispatch_event(event, payload);
    });
    return true;
}

void ShellHandle::focus_window(std::string_view label) {
    wxApp* app = wxTheApp;
    if (app == nullptr) return;
    std::weak_ptr<ShellCore> core = core_;
    app->CallAfter([core, label = std::string(label)] {
        if (auto alive = core.lock()) alive->focus(label);
    });
}

std::optional<std::filesystem::path> ShellHandle::app_data_dir() { return core_->data_dir; }

std::optional<std::filesystem::path> app_data_dir_for(std::string_view identifier) {
#ifdef _WIN32
    // Asked of the system, not of wx: this runs before the toolkit has started.
    PWSTR roaming = nullptr;  // %APPDATA%
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(found) && roaming != nullptr && roaming[0] != L'\0') {
        const std::u16string name = utf8_to_utf16(identifier);
        folder = std::filesystem::path(roaming) / std::filesystem::path(std::wstring(name.begin(), name.end()));
    }
    CoTaskMemFree(roaming);
    return folder;
#else
    // Relative values are to be ignored, as the XDG base directory rules say.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        return std::filesystem::path(data) / identifier;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return std::filesystem::path(home) / ".local" / "share" / identifier;
    return std::nullopt;
#endif
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

ShellBuilder& ShellBuilder::on_refused(RefusalObserver observer) {
    refused_ = std::move(observer);
    return *this;
}

ShellBuilder& ShellBuilder::on_traffic(TrafficObserver observer) {
    traffic_ = std::move(observer);
    return *this;
}

std::variant<ShellApp, std::string> ShellBuilder::build(PackagedContext context) {
    auto core = std::make_shared<ShellCore>();
    core->self = core;
    core->data_dir = app_data_dir_for(context.config.identifier);
    core->context = std::move(context);
    core->setup = std::move(setup_);
    core->handler = std::move(handler_);
    core->refused = std::move(refused_);
    core->traffic = std::move(traffic_);

    // The toolkit gets no arguments of the program's: the program takes none.
    static char program_name[] = "kalvo-pc";
    static char* argv[] = {program_name, nullptr};
    int argc = 1;
    const std::string no_toolkit = "the GUI toolkit could not start (no display?)";
#ifndef _WIN32
    if (!open_display_patiently()) return no_toolkit;
#endif
    wxApp::SetInstance(new ShellWxApp());
#ifdef __WXMSW__
    // wx registers its window classes under the instance that its own WinMain would have set.
    wxSetInstance(GetModuleHandleW(nullptr));
#endif
    if (!wxEntryStart(argc, argv)) return no_toolkit;
    if (!wxTheApp->CallOnInit()) return std::string("the application could not initialise");
#ifdef __WXMSW__
    // wx names the web view's own data folder (%LOCALAPPDATA%\NAME) after the application.
    wxTheApp->SetAppName(wxString::FromUTF8(core->context.config.identifier));
#endif
    if (WITH_WEB_VIEW && !wxWebView::IsBackendAvailable(WEB_VIEW_BACKEND)) return web_view_unavailable(core->context.config.product_name);
    wxInitAllImageHandlers();
    return ShellApp(std::move(core));
}

void ShellApp::run() {
    std::shared_ptr<ShellCore> core = core_;
    wxTheApp->CallAfter([core] { core->on_ready(); });
    wxTheApp->OnRun();
    if (core->setup_failure) std::rethrow_exception(core->setup_failure);
    // The last window has closed. Worker threads are still running and hold handles to the
    // application, so the process ends here without tearing the toolkit down under them.
    ShellHandle app(core);
    exit_after_saves(app, 0);
}

void show_startup_failure(std::string_view product_name, std::string_view message) {
#ifdef __WXMSW__
    const std::u16string text = utf8_to_utf16(std::string(product_name) + " could not start.\n\n" + std::string(message));
    const std::u16string title = utf8_to_utf16(product_name);
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()), reinterpret_cast<const wchar_t*>(title.c_str()),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
#else
    (void)product_name;
    (void)message;  // standard error is where a Linux desktop program's failures are seen
#endif
}

} // namespace kalvo
