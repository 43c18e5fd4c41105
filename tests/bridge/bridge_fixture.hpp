#pragma once
// A bridge listener on an ephemeral loopback port, a plain client for it, and a fake
// application that logs its emissions and window requests in the order they came.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "support/fake_app.hpp"

namespace kalvo::testing {

// FakeApp that also logs, in one list, every emission and focus request, each with
// whether the state file existed at that moment.
class OrderedApp : public FakeApp {
public:
    using FakeApp::FakeApp;

    bool emit(std::string_view event, std::string payload_json) override {
        note("emit " + std::string(event));
        return FakeApp::emit(event, std::move(payload_json));
    }
    void focus_window(std::string_view label) override {
        note("focus " + std::string(label));
        FakeApp::focus_window(label);
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void note(std::string call) {
        std::error_code ignored;
        call += std::filesystem::exists(state_file(), ignored) ? " (saved)" : " (not saved)";
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A handle the caller keeps alive for as long as the bridge may use it.
inline std::shared_ptr<AppHandle> borrowed(AppHandle& app) {
    return std::shared_ptr<AppHandle>(std::shared_ptr<AppHandle>(), &app);
}

class Client;

// serve_bridge on 127.0.0.1 at a free port, on its own thread; stopped, and its
// connection threads awaited, when the object goes.
class TestBridge {
public:
    explicit TestBridge(AppHandle& app, BridgeConfig config = {}) {
        auto bound = net::listen_tcp4(BRIDGE_HOST, 0, BRIDGE_BACKLOG);
        if (auto* error = std::get_if<std::string>(&bound)) throw std::runtime_error("bind: " + *error);
        listener_ = std::move(std::get<net::Socket>(bound));
        config.port = net::local_port(listener_);
        config_ = config;
        thread_ = std::thread([this, app = borrowed(app)] { serve_bridge(app, listener_, config_, live_); });
    }
    ~TestBridge() {
        net::shut_down(listener_);
        thread_.join();
        wait_until_live_at_most(0);
    }
    TestBridge(const TestBridge&) = delete;
    TestBridge& operator=(const TestBridge&) = delete;

    std::uint16_t port() const { return config_.port; }
    const BridgeConfig& config() const { return config_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    const LiveConnections& live() const { return *live_; }

    // Waits (without a deadline of its own: ctest's time-out bounds it) until no more
    // than `count` connection threads are alive.
    void wait_until_live_at_most(std::size_t count) const {
        while (live_->count.load() > count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Opens `count` connections that send nothing, in batches below the listen backlog so
    // that no attempt is dropped and retried a second later, each batch accepted before
    // the next.
    std::vector<std::unique_ptr<Client>> open_idle(std::size_t count) const;

private:
    net::Socket listener_;
    BridgeConfig config_;
    std::shared_ptr<LiveConnections> live_ = std::make_shared<LiveConnections>();
    std::thread thread_;
};

// One client connection to 127.0.0.1:port.
class Client {
public:
    // With `receive_buffer`, the socket's receive buffer is set to that size before it
    // connects, which bounds the window the server may fill.
    explicit Client(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ >= 0 && receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            throw std::runtime_error("connect failed");
        }
        // Only a guard against a hung test: a reply or the close normally comes at once.
        timeval limit{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    void finish_sending() const { ::shutdown(fd_, SHUT_WR); }

    // Everything the server sends until it closes the connection. Throws when the
    // server neither closes nor answers.
    std::string read_to_end() const {
        std::string got;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                got.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno == ECONNRESET) {
                return got;
            } else if (errno != EINTR) {
                throw std::runtime_error("the server neither answered nor closed");
            }
        }
    }

    int fd() const { return fd_; }

    // Closes with a reset rather than a normal close.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

inline std::vector<std::unique_ptr<Client>> TestBridge::open_idle(std::size_t count) const {
    std::vector<std::unique_ptr<Client>> idle;
    const std::size_t before = live_->accepted.load();
    while (idle.size() < count) {
        for (std::size_t batch = 0; batch < 64 && idle.size() < count; ++batch) {
            idle.push_back(std::make_unique<Client>(port()));
        }
        while (live_->accepted.load() < before + idle.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return idle;
}

// Sends one request and returns everything the server answers before it closes.
inline std::string exchange(std::uint16_t port, std::string_view request) {
    Client client(port);
    client.send(request);
    return client.read_to_end();
}

} // namespace kalvo::testing
