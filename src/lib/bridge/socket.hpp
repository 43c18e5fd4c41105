#pragma once
// The few TCP operations the bridge needs, over POSIX sockets or Winsock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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
    transient,  // this connection is lost; the next accept may succeed
    closed,     // the listening socket was shut down or closed
};

std::variant<Socket, AcceptFailure> accept_connection(const Socket& listener);

// Wakes a thread blocked in accept_connection on this socket (which then reports
// AcceptFailure::closed) and ends the connection in both directions.
void shut_down(const Socket& socket) noexcept;

// Bounds the wait of every later receive on this socket. False on failure.
bool set_receive_timeout(const Socket& socket, std::chrono::milliseconds timeout);

// One receive of at most `size` bytes, repeated only when a signal interrupted it.
// The number of bytes, 0 when the peer closed, or -1 on an error or a time-out.
std::ptrdiff_t receive_once(const Socket& socket, char* buffer, std::size_t size);

// Sends all of `bytes`, repeating interrupted and partial sends. Stops silently at any
// other error or at a send that accepts nothing; false then.
bool send_all(const Socket& socket, std::string_view bytes);

} // namespace kalvo::net
