// A shell application with a fake command handler, for the window tests: it loads the test
// site into the window "main" and a second window "other", and prints what reaches it.
//
//   shell_harness <foreign-url>
//
// Output lines: SETUP, CALL <name> <args>, REPORT <name> <ok> <detail>, REFUSED <label> <url> <kind>.
// The command "navigated" makes each web view report a navigation, as Edge does late.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <wx/toplevel.h>
#include <wx/webview.h>

#include "app/packaged_context.hpp"
#include "core/app_state.hpp"
#include "shell/shell.hpp"

namespace kalvo {
extern const EmbeddedAssets TEST_SITE_ASSETS;
}

using namespace kalvo;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string foreign = argv[1];

    PackagedContext context = build_context(TEST_SITE_ASSETS);
    WindowConfig other = context.config.windows.front();
    other.label = "other";
    other.page = "other.html";
    other.title = "other window";
    context.config.windows.push_back(other);

    ShellBuilder builder;
    builder.setup([](ShellHandle& app) {
        app.manage(std::make_unique<BlockerState>(default_state()));
        // A worker that keeps emitting, so a page that should get nothing has the chance to.
        std::thread([app]() mutable {
            for (;;) {
                app.emit("beat", "{\"secret\":true}");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }).detach();
        say("SETUP");
    });
    builder.invoke_handler([&](AppHandle& app, std::string_view name, const nlohmann::json& args, ReplyChannel& reply) {
        say("CALL " + std::string(name) + " " + args.dump());
        if (name == "echo") {
            reply.resolve(args.dump());
        } else if (name == "nothing") {
            reply.resolve("null");
        } else if (name == "fail") {
            reply.reject("it failed");
        } else if (name == "report") {
            say("REPORT " + args.value("name", "") + " " + (args.value("ok", false) ? "ok" : "FAILED") + " " +
                args.value("detail", ""));
            reply.resolve("null");
        } else if (name == "emit_tick") {
            // From a worker thread, as the engine and the bridge emit.
            std::thread([&app] { app.emit("tick", "{\"n\":7}"); }).join();
            reply.resolve("null");
        } else if (name == "navigated") {
            // What Edge does: it reports the page's navigation after the page's scripts ran.
            for (wxWindow* window : wxTopLevelWindows)
                for (wxWindow* child : window->GetChildren())
                    if (auto* view = dynamic_cast<wxWebView*>(child)) {
                        wxWebViewEvent event(wxEVT_WEBVIEW_NAVIGATED, view->GetId(), view->GetCurrentURL(), "");
                        event.SetEventObject(view);
                        view->GetEventHandler()->ProcessEvent(event);
                    }
            reply.resolve("null");
        } else if (name == "config") {
            reply.resolve(nlohmann::json{{"foreign", foreign}}.dump());
        } else {
            return false;
        }
        return true;
    });
    builder.on_refused([](std::string_view label, std::string_view url, std::string_view kind) {
        say("REFUSED " + std::string(label) + " " + std::string(url) + " " + std::string(kind));
    });

    auto app = builder.build(std::move(context));
    if (auto* error = std::get_if<std::string>(&app)) {
        say("BUILD FAILED " + *error);
        return 1;
    }
    std::get<ShellApp>(app).run();
}
