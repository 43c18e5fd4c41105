// Load on the bridge over loopback, with figures printed (not a test):
//   build/dev/tests/bridge/bridge_load [clients] [requests per client] [idle connections]
// 1. "/status" from many concurrent clients, each request on a connection of its own.
// 2. The same while a thousand idle connections, opened first, are held open (they cost
//    the listener a socket each, no thread).
// It prints requests per second, the peak of live connection threads, of the process's
// threads and of the connections the listener held, and checks every reply it gets.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/request.hpp"
#include "bridge_fixture.hpp"

namespace {

using namespace kalvo;
using Clock = std::chrono::steady_clock;

std::size_t process_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

// Samples the process's thread count until stopped.
class ThreadPeak {
public:
    ThreadPeak() : sampler_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  const auto now = process_threads();
                  if (now > peak_) peak_ = now;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    std::size_t stop() {
        sampler_.request_stop();
        sampler_.join();
        return peak_;
    }

private:
    std::atomic<std::size_t> peak_{0};
    std::jthread sampler_;
};

struct Tally {
    std::atomic<long> served{0};
    std::atomic<long> unanswered{0};  // closed without a reply: over the cap
    std::atomic<long> wrong{0};
};

// A served "/status" reply: the fixed head and a body of the length it states.
bool good_status_reply(const std::string& reply) {
    const std::string head = http_reply(STATUS_OK, "");
    const auto length_at = head.find("Content-Length: ");
    if (reply.compare(0, length_at, head, 0, length_at) != 0) return false;
    const auto body_at = reply.find("\r\n\r\n");
    if (body_at == std::string::npos) return false;
    const auto body_length = std::stoul(reply.substr(length_at + 16, body_at - length_at - 16));
    return reply.size() == body_at + 4 + body_length && reply.compare(body_at + 4, 9, R"({"mode":")") == 0;
}

// Each client sends `requests` requests one after another; after an unanswered one it
// waits 10 ms.
void run_clients(std::uint16_t port, int clients, int requests, Tally& tally) {
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            for (int r = 0; r < requests; ++r) {
                std::string reply;
                try {
                    reply = testing::exchange(port, request);
                } catch (const std::exception&) {
                }
                if (reply.empty()) {
                    ++tally.unanswered;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                } else if (good_status_reply(reply)) {
                    ++tally.served;
                } else {
                    ++tally.wrong;
                }
            }
        });
    }
}

void report(const char* what, const Tally& tally, Clock::duration took, const LiveConnections& live,
            std::size_t thread_peak) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf("%s\n  served %ld, closed unanswered %ld, wrong replies %ld in %.2f s: %.0f served requests/s\n"
                "  peak live connection threads %zu, peak process threads %zu (clients' included),\n"
                "  peak connections held by the listener %zu, answered 503 %zu\n",
                what, tally.served.load(), tally.unanswered.load(), tally.wrong.load(), seconds,
                static_cast<double>(tally.served.load()) / seconds, live.peak.load(), thread_peak,
                live.waiting_peak.load(), live.turned_away.load());
}

} // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 32;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 200;
    const int idle_count = argc > 3 ? std::atoi(argv[3]) : 1000;

    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    testing::FakeApp app;
    auto bridge = std::make_unique<testing::TestBridge>(app);
    std::printf("bridge on 127.0.0.1:%u, read time-out %lld ms, at most %zu connection threads and %zu held "
                "connections; descriptor limit %llu\n",
                bridge->port(), static_cast<long long>(BRIDGE_READ_TIMEOUT.count()), BRIDGE_MAX_CONNECTIONS,
                bridge->config().max_waiting, static_cast<unsigned long long>(files.rlim_cur));
    const std::string load = std::to_string(clients) + " clients x " + std::to_string(requests) + " \"/status\"";

    {
        Tally tally;
        ThreadPeak threads;
        const auto start = Clock::now();
        run_clients(bridge->port(), clients, requests, tally);
        const auto took = Clock::now() - start;
        report(("1. " + load).c_str(), tally, took, bridge->live(), threads.stop());
    }

    // A fresh listener, so that its peaks count this phase alone.
    bridge = std::make_unique<testing::TestBridge>(app);
    {
        ThreadPeak threads;
        const auto opening = Clock::now();
        auto idle = bridge->open_idle(static_cast<std::size_t>(idle_count));
        std::printf("   (%d idle connections open and held after %.2f s)\n", idle_count,
                    std::chrono::duration<double>(Clock::now() - opening).count());
        Tally tally;
        const auto start = Clock::now();
        run_clients(bridge->port(), clients, requests, tally);
        const auto took = Clock::now() - start;
        report(("2. " + load + ", with " + std::to_string(idle_count) + " idle connections held open").c_str(), tally,
               took, bridge->live(), threads.stop());
        std::size_t still_open = 0;
        for (const auto& client : idle) {
            char byte;
            still_open += ::recv(client->fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN ? 1 : 0;
        }
        std::printf("  idle connections still open at the end %zu (the read time-out closes them %lld ms after "
                    "they were accepted)\n",
                    still_open, static_cast<long long>(BRIDGE_READ_TIMEOUT.count()));
        idle.clear();
    }
    bridge.reset();
    return 0;
}
