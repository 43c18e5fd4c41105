// Holds COUNT idle connections to 127.0.0.1:PORT open until its standard input ends:
//   hold_idle PORT COUNT
// None of them sends anything. One that the server closes (the bridge closes a client that
// sent nothing within its read time-out) is opened again at once, so that COUNT stay held.
// Prints "held COUNT" once all are open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int open_idle(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold_idle PORT COUNT\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const auto count = static_cast<std::size_t>(std::atol(argv[2]));
    // Slot 0 watches standard input; the others are the idle connections.
    std::vector<pollfd> polled(count + 1);
    polled[0] = {0, POLLIN, 0};
    for (std::size_t i = 1; i <= count; ++i) {
        polled[i] = {open_idle(port), POLLIN, 0};
        if (polled[i].fd < 0) {
            std::fprintf(stderr, "hold_idle: connection %zu failed\n", i);
            return 1;
        }
    }
    std::printf("held %zu\n", count);
    std::fflush(stdout);
    for (;;) {
        if (::poll(polled.data(), polled.size(), -1) < 0) continue;
        if (polled[0].revents != 0) return 0;
        for (std::size_t i = 1; i <= count; ++i) {
            if (polled[i].revents == 0) continue;
            ::close(polled[i].fd);
            polled[i].fd = open_idle(port);
        }
    }
}
