#include "bridge/bridge.hpp"

#include <array>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/request.hpp"
#include "core/fatal.hpp"
#include "core/json.hpp"
#include "core/state_file.hpp"
#include "engine/engine.hpp"

namespace kalvo {

namespace {

constexpr std::string_view CONNECTION_THREAD_NAME = "<unnamed>";

// Holds one of the listener's connection places for the life of a connection thread.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<LiveConnections> live) : live_(std::move(live)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (live_) live_->count.fetch_sub(1);
    }

    // A slot, or nothing when `limit` connections are alive already.
    static std::optional<ConnectionSlot> take(const std::shared_ptr<LiveConnections>& live, std::size_t limit) {
        const std::size_t now = live->count.fetch_add(1) + 1;
        ConnectionSlot slot(live);
        if (now > limit) return std::nullopt;
        for (auto peak = live->peak.load(); now > peak && !live->peak.compare_exchange_weak(peak, now);) {
        }
        return slot;
    }

private:
    std::shared_ptr<LiveConnections> live_;
};

std::string serve_status(AppHandle& app) {
    auto state = app.blocker_state().app_state.lock();
    state->last_extension_ping = app.now();
    state->extension_active = true;
    return state_to_json(*state);
}

std::string serve_block(AppHandle& app, std::string_view path) {
    const std::string label = block_label(path);
    auto state = app.blocker_state().app_state.lock();
    const std::uint64_t now = app.now();
    state->last_extension_ping = now;
    state->extension_active = true;
    record_block(*state, now);
    // The page hears of the block before the window rises and before the save.
    app.emit(EVENT_BLOCK_TRIGGERED, "null");
    focus_main_window(app);
    save_state(get_state_path(app), *state);
    app.emit(EVENT_STATE_UPDATED, state_to_json(*state));
    return block_body(label, state->block_count);
}

} // namespace

void handle_client(const net::Socket& connection, AppHandle& app, std::uint16_t port) {
    std::array<char, REQUEST_BUFFER_SIZE> buffer{};
    const auto got = net::receive_once(connection, buffer.data(), buffer.size());
    if (got <= 0) return;
    const auto request = parse_request(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!request) return;

    std::string reply;
    switch (route_request(*request, port)) {
    case BridgeRoute::preflight:
        reply = http_reply(STATUS_OK, "");
        break;
    case BridgeRoute::block:
        reply = http_reply(STATUS_OK, serve_block(app, request->path));
        break;
    case BridgeRoute::status:
        reply = http_reply(STATUS_OK, serve_status(app));
        break;
    case BridgeRoute::not_found:
        reply = http_reply(STATUS_NOT_FOUND, NOT_FOUND_BODY);
        break;
    case BridgeRoute::forbidden:
        reply = http_reply(STATUS_FORBIDDEN, FORBIDDEN_BODY);
        break;
    }
    // Written after the lock is released; a peer that left ends the writing silently.
    net::send_all(connection, reply);
}

void bridge_connection(std::shared_ptr<AppHandle> app, net::Socket connection, const BridgeConfig& config) {
    // Without its time-out a silent client would hold this thread for good.
    if (!net::set_receive_timeout(connection, config.read_timeout)) return;
    handle_client(connection, *app, config.port);
}

void serve_bridge(const std::shared_ptr<AppHandle>& app, const net::Socket& listener, const BridgeConfig& config,
                  const std::shared_ptr<LiveConnections>& live) {
    for (;;) {
        auto accepted = net::accept_connection(listener);
        if (const auto* failure = std::get_if<net::AcceptFailure>(&accepted)) {
            if (*failure == net::AcceptFailure::closed) return;
            continue;
        }
        auto slot = ConnectionSlot::take(live, config.max_connections);
        if (!slot) continue;  // over the limit: the connection closes unserved
        try {
            // The thread takes its own hold on the handle: a listener that ends by a fatal error
            // must not take the handle away from connections still being served.
            std::thread([app, config, slot = std::move(*slot),
                         connection = std::move(std::get<net::Socket>(accepted))]() mutable {
                run_thread_body(CONNECTION_THREAD_NAME,
                                [&] { bridge_connection(std::move(app), std::move(connection), config); });
            }).detach();
        } catch (const std::system_error& error) {
            fatal(std::string("failed to spawn thread: ") + error.what());
        }
    }
}

void bridge_listener(std::shared_ptr<AppHandle> app, const BridgeConfig& config) {
    auto bound = net::listen_tcp4(BRIDGE_HOST, config.port, BRIDGE_BACKLOG);
    if (const auto* error = std::get_if<std::string>(&bound)) {
        const std::string line =
            "Failed to bind TCP listener on port " + std::to_string(config.port) + ": " + *error + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    serve_bridge(app, std::get<net::Socket>(bound), config, std::make_shared<LiveConnections>());
}

void bridge_listener(std::shared_ptr<AppHandle> app) { bridge_listener(std::move(app), BridgeConfig{}); }

} // namespace kalvo
