#include "app/setup.hpp"

#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "bridge/bridge.hpp"
#include "core/fatal.hpp"
#include "core/state_file.hpp"
#include "engine/engine.hpp"

namespace kalvo {

namespace {

// A detached worker thread that owns its own copy of the handle.
void spawn_detached(std::string_view name, ShellHandle app, void (*body)(ShellHandle&)) {
    try {
        std::thread([name, app, body]() mutable { run_thread_body(name, [&] { body(app); }); }).detach();
    } catch (const std::system_error& error) {
        fatal("failed to spawn thread: " + error.code().message());
    }
}

} // namespace

void setup_app(ShellHandle& app) {
    ShellHandle handle = app;
    {
        const std::filesystem::path path = get_state_path(handle);
        // Left by saves that a killed process never finished; nothing else removes them.
        remove_stale_temporaries(path);
        handle.manage(std::make_unique<BlockerState>(load_state(path)));
    }
    spawn_detached("<unnamed>", handle, [](ShellHandle& worker) { enforcement_loop(worker); });
    // Shared with the connection threads, which may outlive the listener.
    spawn_detached("<unnamed>", handle,
                   [](ShellHandle& worker) { bridge_listener(std::make_shared<ShellHandle>(worker)); });
}

} // namespace kalvo
