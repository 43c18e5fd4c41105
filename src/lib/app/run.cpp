#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <pthread.h>

#include "app/packaged_context.hpp"
#include "app/setup.hpp"
#include "commands/commands.hpp"
#include "core/fatal.hpp"
#include "core/process_exit.hpp"
#include "core/state_file.hpp"
#include "platform/instance.hpp"
#include "shell/shell.hpp"

namespace kalvo {

namespace {

[[noreturn]] void exit_now(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

constexpr std::string_view CONTEXT_FAILURE_LINE = "kalvo-shell: the generated context failed during its creation\n";

// A fatal error that ends the main thread: its report on standard error first, then where the
// user sees it (the error's message unless `shown` says it in the user's words).
void fail_start(const FatalError& error, std::string_view shown = {}) {
    report_fatal("main", error);
    std::fflush(stderr);
    show_startup_failure(PRODUCT_NAME, shown.empty() ? std::string_view(error.what()) : shown);
}

struct ContextThread {
    EmbeddedAssets assets;
    std::optional<PackagedContext> result;
};

void* context_thread_main(void* argument) {
    auto* thread = static_cast<ContextThread*>(argument);
    pthread_setname_np(pthread_self(), CONTEXT_THREAD_NAME.data());
    run_thread_body(CONTEXT_THREAD_NAME, [&] { thread->result.emplace(context_creation(thread->assets)); });
    return nullptr;
}

// Runs context_creation on a thread with an 8 MiB stack and waits for it. Nothing when the
// thread ended with a fatal error (it has written its report).
std::optional<PackagedContext> create_context(EmbeddedAssets assets) {
    ContextThread thread{assets, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_SIZE);
    pthread_t id{};
    if (error == 0) error = pthread_create(&id, &attributes, context_thread_main, &thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(id, nullptr);
    return std::move(thread.result);
}

// The title of the window "main", which a second start brings to the front.
std::string main_window_title(const PackagedContext& context) {
    for (const WindowConfig& window : context.config.windows)
        if (window.label == MAIN_WINDOW_LABEL) return window.title;
    return std::string(PRODUCT_NAME);
}

// One copy at a time: a second start brings the running copy's window to the front and ends
// with 0 before its own window, state file, bridge or autostart come into play. Asked once
// the shell can show windows, so that a start that fails leaves the data folder untouched.
void hand_over_to_running_copy(std::string_view identifier, std::string_view title) {
    const std::filesystem::path folder = state_folder(app_data_dir_for(identifier));
    if (platform::claim_only_copy(folder)) return;
    platform::show_running_copy(folder, title);
    exit_now(0);
}

} // namespace

PackagedContext context_creation(EmbeddedAssets assets) { return build_context(assets); }

void run() { run_observed(nullptr); }

void run_observed(TrafficObserver observer) {
    // Once the application is built, a failure ends the program as every exit does.
    std::optional<ShellHandle> shell;
    try {
        ShellBuilder builder;
        builder.setup(setup_app);
        builder.invoke_handler(handle_command);
        if (observer) builder.on_traffic(std::move(observer));

        std::optional<PackagedContext> context = create_context(EMBEDDED_ASSETS);
        if (!context) {
            std::fputs(CONTEXT_FAILURE_LINE.data(), stderr);
            std::fflush(stderr);
            show_startup_failure(PRODUCT_NAME, CONTEXT_FAILURE_LINE);
            exit_now(STARTUP_FAILURE_STATUS);
        }
        const std::string identifier = context->config.identifier;
        const std::string title = main_window_title(*context);
        std::variant<ShellApp, std::string> app = builder.build(std::move(*context));
        if (auto* error = std::get_if<std::string>(&app)) {
            // The report names the shell; the user is shown the cause alone.
            fail_start(FatalError("error while running the kalvo-shell application: " + *error, SourceLocation::current()),
                       *error);
            exit_now(STARTUP_FAILURE_STATUS);
        }
        hand_over_to_running_copy(identifier, title);
        shell.emplace(std::get<ShellApp>(app).handle());
        std::get<ShellApp>(app).run();
    } catch (const FatalError& error) {
        fail_start(error);
    } catch (const std::exception& error) {
        fail_start(FatalError(error.what(), SourceLocation::current()));
    }
    if (shell) exit_after_saves(*shell, STARTUP_FAILURE_STATUS);
    exit_now(STARTUP_FAILURE_STATUS);
}

} // namespace kalvo
