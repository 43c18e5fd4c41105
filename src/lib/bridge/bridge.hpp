#pragma once
// The local HTTP bridge of the companion browser extension.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "bridge/socket.hpp"
#include "core/app_handle.hpp"

namespace kalvo {

inline constexpr const char* BRIDGE_HOST = "127.0.0.1";
inline constexpr std::uint16_t BRIDGE_PORT = 3003;
inline constexpr int BRIDGE_BACKLOG = 128;

// A client that connects and sends nothing holds its thread this long at most.
inline constexpr std::chrono::milliseconds BRIDGE_READ_TIMEOUT{5000};
// Connection threads alive at once; a connection beyond them is closed unserved.
inline constexpr std::size_t BRIDGE_MAX_CONNECTIONS = 64;

struct BridgeConfig {
    std::uint16_t port = BRIDGE_PORT;  // the port to bind, and the one a Host header must name
    std::chrono::milliseconds read_timeout = BRIDGE_READ_TIMEOUT;
    std::size_t max_connections = BRIDGE_MAX_CONNECTIONS;
};

// The connection threads of one listener, shared with each of them.
struct LiveConnections {
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> peak{0};
};

// The body of the listener thread on 127.0.0.1:3003. Returns only when it cannot bind,
// after writing its message to stderr. A connection thread that cannot be started is a
// fatal error (thrown), after which the listening socket is closed. Every connection
// thread holds the handle too, so it stays valid for them after the listener has ended.
void bridge_listener(std::shared_ptr<AppHandle> app);
void bridge_listener(std::shared_ptr<AppHandle> app, const BridgeConfig& config);

// The accept loop of bridge_listener on a socket already listening (tests bind port 0).
// Returns once the socket is shut down (net::shut_down).
void serve_bridge(const std::shared_ptr<AppHandle>& app, const net::Socket& listener, const BridgeConfig& config,
                  const std::shared_ptr<LiveConnections>& live);

// The body of one connection thread: serves the connection, then closes it and lets go
// of its hold on the handle.
void bridge_connection(std::shared_ptr<AppHandle> app, net::Socket connection, const BridgeConfig& config);

// Reads one request from the connection and writes at most one reply. Leaves the
// connection open.
void handle_client(const net::Socket& connection, AppHandle& app, std::uint16_t port);

} // namespace kalvo
