// A load client for servers that close every connection after their reply:
//   close_load PORT [SECONDS [CONNECTIONS [THREADS]]]     (defaults: 5, 16, 2)
// Each of THREADS threads keeps its share of CONNECTIONS busy on 127.0.0.1:PORT for SECONDS:
// connect, send one "GET /status" with "Host: 127.0.0.1:PORT" (as wrk does; the bridge
// refuses another Host) and "Connection: close", read until the server closes,
// close, and again. A reply counts when it starts with "HTTP/1.1 200". Unlike wrk, it never
// writes a second request into a connection the server has closed, so a reply without a
// Connection header costs the client nothing more than one with "Connection: close".
// Prints "Requests/sec: R" and "Errors: ..." on two lines; exits once the time is up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view EXPECTED = "HTTP/1.1 200";

struct Counts {
    std::uint64_t completed = 0;
    std::uint64_t connect_failed = 0;  // socket() or connect() refused or failed
    std::uint64_t broken = 0;          // reset, or a send or read that failed
    std::uint64_t not_ok = 0;          // closed without a reply that starts with EXPECTED
};

struct Connection {
    int fd = -1;
    std::size_t sent = 0;
    bool watched_for_writing = false;  // while connect() completes or the request waits for room
    std::size_t seen = 0;  // bytes of the reply read so far
    char head[EXPECTED.size()] = {};
};

class Worker {
public:
    Worker(std::uint16_t port, std::size_t connections, Clock::time_point end)
        : port_(port), end_(end), connections_(connections),
          request_("GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n") {}

    Counts run() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            std::perror("close_load: epoll_create1");
            std::exit(1);
        }
        for (auto& connection : connections_) start(connection);
        std::vector<epoll_event> events(connections_.size());
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
            if (left <= 0) break;
            const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), static_cast<int>(left));
            if (ready < 0 && errno != EINTR) {
                std::perror("close_load: epoll_wait");
                std::exit(1);
            }
            for (int i = 0; i < ready; ++i) {
                auto& connection = connections_[events[static_cast<std::size_t>(i)].data.u64];
                if (connection.sent < request_.size()) {
                    send_request(connection);
                } else {
                    read_reply(connection);
                }
            }
        }
        for (auto& connection : connections_) {
            if (connection.fd >= 0) ::close(connection.fd);  // unfinished at the end: not counted
        }
        ::close(epoll_);
        return counts_;
    }

private:
    void start(Connection& connection) {
        const auto key = static_cast<std::uint64_t>(&connection - connections_.data());
        for (;;) {
            if (Clock::now() >= end_) return;
            connection = Connection{};
            connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (connection.fd < 0) {
                ++counts_.connect_failed;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // out of descriptors: no busy loop
                continue;
            }
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_port = htons(port_);
            where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool now = ::connect(connection.fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
            if (!now && errno != EINPROGRESS) {
                fail(connection, counts_.connect_failed);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // refused: no busy loop
                continue;
            }
            epoll_event event{};
            event.events = now ? EPOLLIN : EPOLLOUT;
            event.data.u64 = key;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
                std::perror("close_load: epoll_ctl");
                std::exit(1);
            }
            connection.watched_for_writing = !now;
            if (now) send_request(connection);
            return;
        }
    }

    void send_request(Connection& connection) {
        while (connection.sent < request_.size()) {
            const auto wrote = ::send(connection.fd, request_.data() + connection.sent, request_.size() - connection.sent,
                                      MSG_NOSIGNAL);
            if (wrote < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!connection.watched_for_writing) watch(connection, EPOLLOUT);
                    connection.watched_for_writing = true;
                    return;
                }
                if (errno == EINTR) continue;
                // A connection still being made that then failed reports its error here.
                const bool connecting = connection.sent == 0 && (errno == ECONNREFUSED || errno == ENOTCONN);
                return restart(connection, connecting ? counts_.connect_failed : counts_.broken);
            }
            connection.sent += static_cast<std::size_t>(wrote);
        }
        if (connection.watched_for_writing) watch(connection, EPOLLIN);
        connection.watched_for_writing = false;
    }

    void read_reply(Connection& connection) {
        char buffer[4096];
        for (;;) {
            const auto got = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                if (connection.seen < EXPECTED.size()) {
                    const auto take = std::min(static_cast<std::size_t>(got), EXPECTED.size() - connection.seen);
                    std::memcpy(connection.head + connection.seen, buffer, take);
                }
                connection.seen += static_cast<std::size_t>(got);
                continue;
            }
            if (got == 0) {
                const bool ok = connection.seen >= EXPECTED.size() &&
                                std::string_view(connection.head, EXPECTED.size()) == EXPECTED;
                return restart(connection, ok ? counts_.completed : counts_.not_ok);
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            return restart(connection, counts_.broken);
        }
    }

    void watch(Connection& connection, std::uint32_t what) {
        epoll_event event{};
        event.events = what;
        event.data.u64 = static_cast<std::uint64_t>(&connection - connections_.data());
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
    }

    static void fail(Connection& connection, std::uint64_t& count) {
        ++count;
        ::close(connection.fd);
        connection.fd = -1;
    }

    void restart(Connection& connection, std::uint64_t& count) {
        fail(connection, count);
        start(connection);
    }

    std::uint16_t port_;
    Clock::time_point end_;
    std::vector<Connection> connections_;
    int epoll_ = -1;
    std::string request_;
    Counts counts_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: close_load PORT [SECONDS [CONNECTIONS [THREADS]]]\n");
        return 2;
    }
    const long port = std::atol(argv[1]);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const long connections = argc > 3 ? std::atol(argv[3]) : 16;
    const long threads = argc > 4 ? std::atol(argv[4]) : 2;
    if (port <= 0 || port > 65535 || !(seconds > 0 && seconds <= 3600) || threads < 1 || connections < threads) {
        std::fprintf(stderr, "close_load: needs a port, 0 < SECONDS <= 3600 and CONNECTIONS >= THREADS >= 1\n");
        return 2;
    }

    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<Counts> counts(static_cast<std::size_t>(threads));
    std::vector<std::thread> running;
    for (long t = 0; t < threads; ++t) {
        // The connections shared out as evenly as they go.
        const auto share = static_cast<std::size_t>(connections / threads + (t < connections % threads ? 1 : 0));
        running.emplace_back([&, t, share] {
            counts[static_cast<std::size_t>(t)] = Worker(static_cast<std::uint16_t>(port), share, end).run();
        });
    }
    for (auto& thread : running) thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    Counts total;
    for (const auto& c : counts) {
        total.completed += c.completed;
        total.connect_failed += c.connect_failed;
        total.broken += c.broken;
        total.not_ok += c.not_ok;
    }
    std::printf("Requests/sec: %.2f\n", static_cast<double>(total.completed) / elapsed);
    std::printf("Errors: connect %llu, broken %llu, not 200 %llu (%llu completed in %.2f s)\n",
                static_cast<unsigned long long>(total.connect_failed), static_cast<unsigned long long>(total.broken),
                static_cast<unsigned long long>(total.not_ok), static_cast<unsigned long long>(total.completed), elapsed);
    return 0;
}
