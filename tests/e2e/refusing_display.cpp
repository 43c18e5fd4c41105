// A stand-in X display for the start-up tests: it listens on a Unix socket of its own,
// refuses the first connections (accepts and closes them at once, as a server too busy to
// take a client does) and passes every later one through to a real X server, file
// descriptors included. One line per connection goes to the log: "refused N" or "passed N".
//
// Usage: refusing_display LISTEN_SOCKET SERVER_SOCKET REFUSALS|all LOG_FILE

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool fill_address(sockaddr_un& address, const char* path) {
    address = {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path);
    return true;
}

// Copies bytes and passed descriptors from one socket to the other until either side ends.
void pump(int from, int to) {
    char data[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
    for (;;) {
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        msghdr out{};
        iovec out_io{data, static_cast<std::size_t>(got)};
        out.msg_iov = &out_io;
        out.msg_iovlen = 1;
        if (message.msg_controllen > 0) {
            out.msg_control = control;
            out.msg_controllen = message.msg_controllen;
        }
        ssize_t sent;
        do sent = ::sendmsg(to, &out, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        // The descriptors were copied into the other side; ours are closed.
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
        if (sent != got) break;  // a short write of a stream of X requests cannot be mended
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: refusing_display LISTEN_SOCKET SERVER_SOCKET REFUSALS|all LOG_FILE\n");
        return 2;
    }
    const char* server_path = argv[2];
    const bool refuse_all = std::strcmp(argv[3], "all") == 0;
    const long refusals = refuse_all ? 0 : std::strtol(argv[3], nullptr, 10);
    std::FILE* log = std::fopen(argv[4], "a");
    if (log == nullptr) return 1;
    ::signal(SIGPIPE, SIG_IGN);

    sockaddr_un address;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || !fill_address(address, argv[1]) ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::perror("refusing_display: listen");
        return 1;
    }
    for (long index = 0;; ++index) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) {
                --index;
                continue;
            }
            return 1;
        }
        if (refuse_all || index < refusals) {
            ::close(client);
            std::fprintf(log, "refused %ld\n", index);
            std::fflush(log);
            continue;
        }
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un server_address;
        if (server < 0 || !fill_address(server_address, server_path) ||
            ::connect(server, reinterpret_cast<sockaddr*>(&server_address), sizeof server_address) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            std::fprintf(log, "no server for %ld\n", index);
            std::fflush(log);
            continue;
        }
        std::fprintf(log, "passed %ld\n", index);
        std::fflush(log);
        // One thread per direction: neither side can stall the other.
        std::thread([client, server] {
            std::thread back([client, server] { pump(server, client); });
            pump(client, server);
            back.join();
            ::close(client);
            ::close(server);
        }).detach();
    }
}
