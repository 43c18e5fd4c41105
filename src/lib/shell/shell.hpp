#pragma once
// The application shell: one wxWebView window per configured window, the embedded assets
// served under the application's own origin, the command bridge (page -> native), the
// event bridge (native -> page), managed state and the application handle.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "core/app_handle.hpp"
#include "shell/context.hpp"

namespace kalvo {

struct ShellCore;

// The application handle: cheap to copy, every copy refers to the same application, and
// every member may be called from any thread.
class ShellHandle final : public AppHandle {
public:
    explicit ShellHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

    BlockerState& blocker_state() override;
    bool emit(std::string_view event, std::string payload_json) override;
    void focus_window(std::string_view label) override;
    std::optional<std::filesystem::path> app_data_dir() override;

    // Installs the application's one BlockerState. Returns false, keeping the first, when
    // one is installed already.
    bool manage(std::unique_ptr<BlockerState> state);

private:
    std::shared_ptr<ShellCore> core_;
};

using SetupHook = std::function<void(ShellHandle& app)>;
using CommandHandler =
    std::function<bool(AppHandle& app, std::string_view name, const nlohmann::json& args, ReplyChannel& reply)>;
// Told of every script message the capability refuses; for tests, the program sets none.
using RefusalObserver = std::function<void(std::string_view label, std::string_view url, std::string_view kind)>;

// One message between the native side and a page of a window, as it crosses the bridge:
// "invoke" (a command and its argument object), "resolve" (its JSON reply), "reject" (its error
// text as a JSON string), "listen" (a listener registered, json "null") and "event" (an event
// handed to the page's listeners, with its payload). Told on the main thread only.
struct PageTraffic {
    std::string_view window;
    std::string_view kind;
    std::string_view name;  // the command or event
    std::string_view json;
};
// For the test probe build, which records the page's traffic; the program sets none.
using TrafficObserver = std::function<void(const PageTraffic& traffic)>;

class ShellApp {
public:
    // Runs the event loop on the calling thread. When the loop is ready the configured windows
    // are created and the setup hook runs. Returns only by ending the process: status 0 when
    // the last window has closed; a fatal error of the setup hook is rethrown from here.
    [[noreturn]] void run();

    // The application's handle, for the way out after run() has failed.
    ShellHandle handle() const { return ShellHandle(core_); }

private:
    friend class ShellBuilder;
    explicit ShellApp(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
    std::shared_ptr<ShellCore> core_;
};

class ShellBuilder {
public:
    ShellBuilder& setup(SetupHook hook);
    ShellBuilder& invoke_handler(CommandHandler handler);
    ShellBuilder& on_refused(RefusalObserver observer);
    ShellBuilder& on_traffic(TrafficObserver observer);

    // Starts the GUI toolkit and the web view runtime for this context. The error text tells
    // why when they cannot start (no display, no web view back end).
    std::variant<ShellApp, std::string> build(PackagedContext context);

private:
    SetupHook setup_;
    CommandHandler handler_;
    RefusalObserver refused_;
    TrafficObserver traffic_;
};

// Shows a start-up failure where the user sees it, after it has gone to standard error: a
// message box titled with the product name on Windows, where the program has no console
// (returns once it is closed); nothing elsewhere.
void show_startup_failure(std::string_view product_name, std::string_view message);

// The per-user application data folder for a bundle identifier: $XDG_DATA_HOME (when absolute)
// or ~/.local/share here, the roaming AppData folder on Windows; nothing without a home.
std::optional<std::filesystem::path> app_data_dir_for(std::string_view identifier);

} // namespace kalvo
