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

// A client has this long from its connection to send its request. One that sent nothing
// by then is closed unanswered; one that sent part of it is served with that part.
inline constexpr std::chrono::milliseconds BRIDGE_READ_TIMEOUT{5000};
// A request whose header section has not ended is taken as it stands once its client has
// sent nothing more for this long: a raw client may send "GET /status" alone and wait.
// Browsers send the whole section at once, so their requests never wait for this.
inline constexpr std::chrono::milliseconds BRIDGE_QUIET_PERIOD{200};
// A reply must be written within this long; a client that does not read it by then is
// dropped, so that it cannot hold a connection thread and its place.
inline constexpr std::chrono::milliseconds BRIDGE_SEND_TIMEOUT{5000};
// How long the listener waits before it tries again when the system refuses a new thread
// (a process or task limit); the requests wait meanwhile.
inline constexpr std::chrono::milliseconds BRIDGE_THREAD_RETRY{100};
// Connection threads alive at once; complete requests beyond them wait for a place.
inline constexpr std::size_t BRIDGE_MAX_CONNECTIONS = 64;
// The stack of each connection thread: the deepest path through one (a fatal error's report)
// takes under 15 KiB, thread-local storage included (benchmarks/bridge_stack.cpp), so this
// leaves a fourfold margin. A small stack is quick to make and is reused from the C library's
// cache: the system's default of 8 MiB costs each connection a mapping of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t BRIDGE_THREAD_STACK_SIZE = 256 * 1024;  // instrumented frames are larger
#else
inline constexpr std::size_t BRIDGE_THREAD_STACK_SIZE = 64 * 1024;
#endif
// Connections held open at most while their requests arrive or wait for a thread. When
// all places are taken, the oldest one still sending its request (else the newcomer) is
// answered "503" and closed, so idle connections can never keep a new client out.
inline constexpr std::size_t BRIDGE_MAX_WAITING = 4096;

// BRIDGE_MAX_WAITING, or half the process's descriptor limit when that is lower (at least
// 16), so that idle clients cannot leave the rest of the program without files.
std::size_t bridge_default_max_waiting();

struct BridgeConfig {
    std::uint16_t port = BRIDGE_PORT;  // the port to bind, and the one a Host header must name
    std::chrono::milliseconds read_timeout = BRIDGE_READ_TIMEOUT;
    std::chrono::milliseconds quiet_period = BRIDGE_QUIET_PERIOD;
    std::chrono::milliseconds send_timeout = BRIDGE_SEND_TIMEOUT;
    std::size_t max_connections = BRIDGE_MAX_CONNECTIONS;
    std::size_t max_waiting = bridge_default_max_waiting();
};

// Figures of one listener, shared with its connection threads.
struct LiveConnections {
    std::atomic<std::size_t> accepted{0};      // connections accepted
    std::atomic<std::size_t> count{0};         // connection threads alive
    std::atomic<std::size_t> peak{0};          // the most alive at once
    std::atomic<std::size_t> waiting_peak{0};  // the most connections held open by the listener at once
    std::atomic<std::size_t> turned_away{0};   // connections answered "503"
};

// The body of the listener thread on 127.0.0.1:3003. Returns only when it cannot bind,
// after writing its message to stderr. A connection thread that the system cannot start is
// tried again after BRIDGE_THREAD_RETRY, its request waiting meanwhile. Every connection
// thread holds the handle too, so it stays valid for them after the listener has ended.
void bridge_listener(std::shared_ptr<AppHandle> app);
void bridge_listener(std::shared_ptr<AppHandle> app, const BridgeConfig& config);

// The loop of bridge_listener on a socket already listening (tests bind port 0): accepts
// connections and reads each one's request without blocking, then hands every complete
// request to a connection thread. Returns once the socket is shut down (net::shut_down).
void serve_bridge(const std::shared_ptr<AppHandle>& app, const net::Socket& listener, const BridgeConfig& config,
                  const std::shared_ptr<LiveConnections>& live);

// The body of one connection thread: serves the request read from the connection, then
// closes it and lets go of its hold on the handle.
void bridge_connection(std::shared_ptr<AppHandle> app, net::Socket connection, std::string request,
                       const BridgeConfig& config);

// Writes at most one reply to the request whose bytes were read from the connection, within
// `send_timeout`. Leaves the connection open.
void handle_client(const net::Socket& connection, std::string_view request, AppHandle& app, std::uint16_t port,
                   std::chrono::milliseconds send_timeout = BRIDGE_SEND_TIMEOUT);

} // namespace kalvo
