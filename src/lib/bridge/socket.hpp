#pragma once
// The few TCP operations the bridge needs, over POSIX sockets or Winsock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kalvo::net {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Owns one socket and closes it when dropped.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket native) : native_(native) {}
    Socket(Socket&& other) noexcept : native_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    bool valid() const noexcept;
    NativeSocket native() const noexcept { return native_; }
    NativeSocket release() noexcept;
    void close() noexcept;

private:
    NativeSocket native_ = invalid_socket();
    static NativeSocket invalid_socket() noexcept;
};

// A TCP socket listening on an IPv4 address; on failure the system's description of
// the error. Port 0 takes any free port.
std::variant<Socket, std::string> listen_tcp4(const char* address, std::uint16_t port, int backlog);

// The port a socket is bound to, or 0 when the system cannot say.
std::uint16_t local_port(const Socket& socket);

enum class AcceptFailure {
    none_waiting,        // no connection is waiting (a non-blocking listener)
    out_of_descriptors,  // the process or the system has no socket to spare
    transient,           // this connection is lost; the next accept may succeed
    closed,              // the listening socket was shut down or closed
};

// The next waiting connection, itself non-blocking and not inherited by child processes.
std::variant<Socket, AcceptFailure> accept_connection(const Socket& listener);

// Wakes a thread blocked in accept_connection or wait_readable on this socket (the
// accept then reports AcceptFailure::closed) and ends the connection in both directions.
void shut_down(const Socket& socket) noexcept;

// Switches the socket between blocking and non-blocking mode. False on failure.
bool set_blocking(const Socket& socket, bool blocking);

enum class ReceiveStatus {
    data,         // `size` bytes were received
    closed,       // the peer has finished sending
    would_block,  // nothing to read now (a non-blocking socket)
    failed,
};
struct Received {
    ReceiveStatus status;
    std::size_t size = 0;
};

// One receive of at most `size` bytes, repeated only when a signal interrupted it.
Received receive_some(const Socket& socket, char* buffer, std::size_t size);

// Sockets watched until they become readable: data, a connection, the peer's close or an
// error. A socket is reported once under the key it was watched with, then no more until it
// is watched again; closing it ends its watch. On Linux the system keeps the set (epoll),
// so a wait costs nothing for the sockets that stay quiet; elsewhere each wait polls them.
class ReadWatch {
public:
    ReadWatch();
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // A socket not watched before, or one already reported (`again`). False on failure.
    bool watch(const Socket& socket, std::uint64_t key, bool again = false);
    // Waits until a watched socket is readable or `timeout` has passed (forever when it is
    // negative), and gives the keys of the readable ones. False when the wait itself failed.
    bool wait(std::vector<std::uint64_t>& ready, std::chrono::milliseconds timeout);

private:
#ifdef __linux__
    int epoll_;
#else
    std::unordered_map<NativeSocket, std::uint64_t> watched_;  // socket, key
#endif
};

// How many descriptors the process may hold, when the system limits sockets by that.
std::optional<std::size_t> descriptor_limit();

// Sends all of `bytes` on a blocking socket, repeating interrupted and partial sends. Stops
// silently at any other error, at a send that accepts nothing, or once `limit` has passed
// since the call (when given: a peer that does not read cannot hold the sender); false then.
bool send_all(const Socket& socket, std::string_view bytes,
              std::optional<std::chrono::milliseconds> limit = std::nullopt);

} // namespace kalvo::net
