/*
 * Wraps the few socket calls the program makes behind one interface, using Winsock on Windows,
 * POSIX sockets elsewhere, epoll for the read watch on Linux, and poll or WSAPoll on other
 * systems. A listener made by listen_tcp4 hands out non-blocking connections through
 * accept_connection, which sorts its failures into kinds a caller can act on. ReadWatch reports
 * each watched connection once when it turns readable, receive_some reads what is there, and
 * send_all writes a reply within an optional time limit. The helpers in the unnamed namespace hide
 * how each system reports errors, and the error code is read right after the call that failed.
 */
#include "bridge/socket.hpp"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#ifdef __linux__
#include <sys/epoll.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kalvo::net {

namespace {

#ifdef _WIN32
int last_error() { return WSAGetLastError(); }
bool interrupted(int error) { return error == WSAEINTR; }
bool would_block(int error) { return error == WSAEWOULDBLOCK; }

// Winsock must be started once per process before the first socket call.
bool start_sockets() {
    // The lambda runs once, with thread-safe static initialisation; a failed start is remembered
    // as well, so every later call fails the same way without trying again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
// The system's own description; the C++ library of MinGW knows no Winsock codes.
std::string error_text(int error) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the pointer it is given, hence the cast of `&text`; LocalFree below releases it.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string utf8;
    if (length > 0) {
        // The first conversion only measures the UTF-8 size, and the second fills the string of
        // that size.
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        utf8.resize(static_cast<std::size_t>(size));
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
    }
    ::LocalFree(text);
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ')) utf8.pop_back();
    // System messages end in a line break, which the loop strips; an unknown code gives no text,
    // so the bare code is reported instead.
    return utf8.empty() ? "error " + std::to_string(error) : utf8;
}
#else
int last_error() { return errno; }
bool interrupted(int error) { return error == EINTR; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool start_sockets() { return true; }
std::string error_text(int error) { return std::system_category().message(error); }
#endif

} // namespace

// Without the self-check, close() would drop the socket before release() could take it, leaving
// this object empty.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.release();
    }
    return *this;
}

NativeSocket Socket::invalid_socket() noexcept {
#ifdef _WIN32
    return INVALID_SOCKET;
#else
    return -1;
#endif
}

bool Socket::valid() const noexcept { return native_ != invalid_socket(); }

// Leaves the object invalid, so its destructor and close() no longer touch the handle that was
// returned.
NativeSocket Socket::release() noexcept { return std::exchange(native_, invalid_socket()); }

void Socket::close() noexcept {
    // Closing twice, or closing a moved-from Socket, does nothing.
    if (!valid()) return;
#ifdef _WIN32
    ::closesocket(release());
#else
    ::close(release());
#endif
}

std::variant<Socket, std::string> listen_tcp4(const char* address, std::uint16_t port, int backlog) {
    if (!start_sockets()) return error_text(last_error());

    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    // inet_pton returns 0 for text that is no dotted IPv4 address, and no system error is set
    // then, hence the fixed message.
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) return std::string("invalid IPv4 address");

    // Not inherited by the child processes the program starts, so that none of them keeps
    // the port after the program ends.
#ifdef _WIN32
    Socket socket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
#else
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
#endif
    // On each early return from here on, `socket` closes itself.
    if (!socket.valid()) return error_text(last_error());

#ifndef _WIN32
    // Every connection is closed by this side first and lingers in TIME_WAIT; without
    // this a restarted program could not bind its port for a minute. (On Windows the
    // option would let another program take the port, so it stays off there.)
    int on = 1;
    ::setsockopt(socket.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif

    // `||` skips listen when bind fails, so the error text is bind's own.
    if (::bind(socket.native(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(socket.native(), backlog) != 0) {
        return error_text(last_error());
    }
    return socket;
}

std::uint16_t local_port(const Socket& socket) {
    sockaddr_in where{};
    socklen_t size = sizeof where;
    if (::getsockname(socket.native(), reinterpret_cast<sockaddr*>(&where), &size) != 0) return 0;
    // The port comes in network byte order: the bytes 0x1F 0x90 give 8080.
    return ntohs(where.sin_port);
}

std::variant<Socket, AcceptFailure> accept_connection(const Socket& listener) {
#ifdef _WIN32
    // An accepted socket takes the listener's non-blocking mode; it is set again to be sure.
    Socket connection(::accept(listener.native(), nullptr, nullptr));
    if (connection.valid()) {
        ::SetHandleInformation(reinterpret_cast<HANDLE>(connection.native()), HANDLE_FLAG_INHERIT, 0);
        // The new connection closes as it goes out of scope; only this connection is lost.
        if (!set_blocking(connection, false)) return AcceptFailure::transient;
        return connection;
    }
    const int error = last_error();
    if (would_block(error)) return AcceptFailure::none_waiting;
    if (error == WSAEMFILE || error == WSAENOBUFS) return AcceptFailure::out_of_descriptors;
    if (error == WSAENOTSOCK || error == WSAEINVAL) return AcceptFailure::closed;
#else
    // accept4 sets both flags in the same call that creates the socket, so no child process
    // started meanwhile can inherit it.
    Socket connection(::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.valid()) return connection;
    const int error = last_error();
    if (would_block(error)) return AcceptFailure::none_waiting;
    // A lack of memory counts as a lack of descriptors, since it also affects every connection
    // waiting after this one.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        return AcceptFailure::out_of_descriptors;
    }
    if (error == EINVAL || error == EBADF || error == ENOTSOCK) return AcceptFailure::closed;
#endif
    // Any other error, such as a connection reset before it was taken.
    return AcceptFailure::transient;
}

void shut_down(const Socket& socket) noexcept {
#ifdef _WIN32
    ::shutdown(socket.native(), SD_BOTH);
#else
    ::shutdown(socket.native(), SHUT_RDWR);
#endif
}

bool set_blocking(const Socket& socket, bool blocking) {
#ifdef _WIN32
    // FIONBIO takes a nonzero value for non-blocking mode, the reverse of `blocking`.
    u_long non_blocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket.native(), FIONBIO, &non_blocking) == 0;
#else
    // The current flags are read first so that only O_NONBLOCK changes.
    const int flags = ::fcntl(socket.native(), F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(socket.native(), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
#endif
}

Received receive_some(const Socket& socket, char* buffer, std::size_t size) {
    // recv takes an int length on Windows, so larger sizes are capped: 3,000,000,000 becomes
    // 2,147,483,647 and the caller reads the rest later.
    const int length = static_cast<int>(size < INT_MAX ? size : INT_MAX);
    for (;;) {
        const auto got = ::recv(socket.native(), buffer, length, 0);
        if (got > 0) return {ReceiveStatus::data, static_cast<std::size_t>(got)};
        // A size of 0 also makes recv return 0, and so reads as closed.
        if (got == 0) return {ReceiveStatus::closed};
        const int error = last_error();
        if (interrupted(error)) continue;
        return {would_block(error) ? ReceiveStatus::would_block : ReceiveStatus::failed};
    }
}

namespace {

int wait_milliseconds(std::chrono::milliseconds timeout) {
    // A negative timeout becomes -1, which both poll and epoll_wait take as waiting forever; a
    // value above INT_MAX milliseconds is capped.
    if (timeout.count() < 0) return -1;
    return static_cast<int>(timeout.count() < INT_MAX ? timeout.count() : INT_MAX);
}

} // namespace

#ifdef __linux__

// When epoll_create1 fails, epoll_ is -1; every later watch and wait then fails, and the
// destructor skips the close.
ReadWatch::ReadWatch() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

ReadWatch::~ReadWatch() {
    if (epoll_ >= 0) ::close(epoll_);
}

bool ReadWatch::watch(const Socket& socket, std::uint64_t key, bool again) {
    epoll_event event{};
    // EPOLLONESHOT disables the socket after one report, until it is armed again with
    // EPOLL_CTL_MOD.
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = key;
    // ADD fails for a socket already registered and MOD fails for one that is not, so `again` must
    // match the socket's history.
    return ::epoll_ctl(epoll_, again ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket.native(), &event) == 0;
}

bool ReadWatch::wait(std::vector<std::uint64_t>& ready, std::chrono::milliseconds timeout) {
    ready.clear();
    epoll_event events[256];
    // At most 256 keys per wait; further readable sockets stay pending and come with the next
    // wait.
    const int found = ::epoll_wait(epoll_, events, 256, wait_milliseconds(timeout));
    // A signal that interrupts the wait counts as success with nothing ready.
    if (found < 0) return interrupted(last_error());
    for (int i = 0; i < found; ++i) ready.push_back(events[i].data.u64);
    return true;
}

#else

ReadWatch::ReadWatch() = default;
ReadWatch::~ReadWatch() = default;

// `again` is not needed here, because wait removes every entry it reports.
bool ReadWatch::watch(const Socket& socket, std::uint64_t key, bool) {
    // A closed socket's number may come back for a new one, which then takes its place.
    watched_[socket.native()] = key;
    return true;
}

bool ReadWatch::wait(std::vector<std::uint64_t>& ready, std::chrono::milliseconds timeout) {
    ready.clear();
#ifdef _WIN32
    std::vector<WSAPOLLFD> polled;
#else
    std::vector<pollfd> polled;
#endif
    // The poll set is rebuilt from the map on each wait, so each wait costs time in proportion to
    // the number of watched sockets.
    polled.reserve(watched_.size());
    for (const auto& [socket, key] : watched_) {
        polled.emplace_back();
        polled.back().fd = socket;
        polled.back().events = POLLIN;
    }
#ifdef _WIN32
    const int found = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), wait_milliseconds(timeout));
#else
    const int found = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), wait_milliseconds(timeout));
#endif
    if (found < 0) return interrupted(last_error());
    // Reported sockets are watched no more; a closed one is reported (invalid) and so goes too.
    for (const auto& entry : polled) {
        // Hang-up, error and invalid-socket results come even though only POLLIN was asked for;
        // they are reported as readable, so the caller's receive can see the close or the failure.
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        // The entry is found, since `polled` was built from `watched_` in this same call.
        const auto watched = watched_.find(entry.fd);
        ready.push_back(watched->second);
        watched_.erase(watched);
    }
    return true;
}

#endif

std::optional<std::size_t> descriptor_limit() {
#ifdef _WIN32
    return std::nullopt;  // sockets are handles, bounded only by memory
#else
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(files.rlim_cur);
#endif
}

namespace {

// Bounds each later send on the socket to `wait` (at least a millisecond).
bool set_send_timeout(const Socket& socket, std::chrono::milliseconds wait) {
    // A zero SO_SNDTIMEO means no timeout at all, so it is raised to one millisecond.
    const auto ms = std::max<std::chrono::milliseconds::rep>(wait.count(), 1);
#ifdef _WIN32
    const DWORD value = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(ms, MAXDWORD));
#else
    // 2500 ms becomes {2 s, 500000 µs}.
    const timeval value{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
#endif
    return ::setsockopt(socket.native(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
}

} // namespace

bool send_all(const Socket& socket, std::string_view bytes, std::optional<std::chrono::milliseconds> limit) {
#ifdef MSG_NOSIGNAL
    // A peer that already left must not end the process with SIGPIPE.
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
#endif
    // The deadline is fixed once, so the limit covers the whole reply rather than each send.
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds::zero());
    while (!bytes.empty()) {
        if (limit) {
            // What is left of the time for the whole reply; a send that runs out of it fails.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Each send is bound to the time that remains: with a limit of 1000 ms and a first
            // send taking 700 ms, the next one gets 300.
            if (left.count() <= 0 || !set_send_timeout(socket, left)) return false;
        }
        const int length = static_cast<int>(bytes.size() < INT_MAX ? bytes.size() : INT_MAX);
        const auto sent = ::send(socket.native(), bytes.data(), length, flags);
        if (sent < 0 && interrupted(last_error())) continue;
        // A send that timed out fails with an error here, as does one that accepts nothing.
        if (sent <= 0) return false;
        // Partial sends advance the view, and the loop sends the remainder.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace kalvo::net
