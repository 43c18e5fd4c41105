#include "bridge/bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/request.hpp"
#include "bridge/thread.hpp"
#include "core/fatal.hpp"
#include "core/json.hpp"
#include "core/state_file.hpp"
#include "engine/engine.hpp"

namespace kalvo {

namespace {

constexpr std::string_view CONNECTION_THREAD_NAME = "<unnamed>";

// Holds one of the listener's connection places for the life of a connection thread.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<LiveConnections> live) : live_(std::move(live)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (live_) live_->count.fetch_sub(1);
    }

    // A slot, or nothing when `limit` connections are alive already.
    static std::optional<ConnectionSlot> take(const std::shared_ptr<LiveConnections>& live, std::size_t limit) {
        const std::size_t now = live->count.fetch_add(1) + 1;
        ConnectionSlot slot(live);
        if (now > limit) return std::nullopt;
        for (auto peak = live->peak.load(); now > peak && !live->peak.compare_exchange_weak(peak, now);) {
        }
        return slot;
    }

private:
    std::shared_ptr<LiveConnections> live_;
};

std::string serve_status(AppHandle& app) {
    auto state = app.blocker_state().app_state.lock();
    state->last_extension_ping = app.now();
    state->extension_active = true;
    return state_to_json(*state);
}

std::string serve_block(AppHandle& app, std::string_view path) {
    const std::string label = block_label(path);
    auto state = app.blocker_state().app_state.lock();
    const std::uint64_t now = app.now();
    state->last_extension_ping = now;
    state->extension_active = true;
    record_block(*state, now);
    // The page hears of the block before the window rises and before the save.
    app.emit(EVENT_BLOCK_TRIGGERED, "null");
    focus_main_window(app);
    save_state(get_state_path(app), *state);
    app.emit(EVENT_STATE_UPDATED, state_to_json(*state));
    return block_body(label, state->block_count);
}

} // namespace

void handle_client(const net::Socket& connection, std::string_view bytes, AppHandle& app, std::uint16_t port,
                   std::chrono::milliseconds send_timeout) {
    const auto request = parse_request(bytes);
    if (!request) return;

    std::string reply;
    switch (route_request(*request, port)) {
    case BridgeRoute::preflight:
        reply = http_reply(STATUS_OK, "");
        break;
    case BridgeRoute::block:
        reply = http_reply(STATUS_OK, serve_block(app, request->path));
        break;
    case BridgeRoute::status:
        reply = http_reply(STATUS_OK, serve_status(app));
        break;
    case BridgeRoute::not_found:
        reply = http_reply(STATUS_NOT_FOUND, NOT_FOUND_BODY);
        break;
    case BridgeRoute::forbidden:
        reply = http_reply(STATUS_FORBIDDEN, FORBIDDEN_BODY);
        break;
    }
    // Written after the lock is released; a peer that left, or does not read it in time,
    // ends the writing silently.
    net::send_all(connection, reply, send_timeout);
}

void bridge_connection(std::shared_ptr<AppHandle> app, net::Socket connection, std::string request,
                       const BridgeConfig& config) {
    // The listener read without blocking; the reply is written in full, as sends allow.
    if (!net::set_blocking(connection, true)) return;
    handle_client(connection, request, *app, config.port, config.send_timeout);
}

namespace {

using Clock = std::chrono::steady_clock;

// While complete requests wait for a thread place, the listener looks again this often.
constexpr std::chrono::milliseconds PLACE_RECHECK{10};
// How long accepting pauses when the process has no descriptor left and holds no
// connection it could give up.
constexpr std::chrono::milliseconds OUT_OF_DESCRIPTORS_PAUSE{100};

// A connection whose request is still arriving, or complete and waiting for a thread.
struct Held {
    net::Socket socket;
    std::string bytes;
    Clock::time_point accepted;
    Clock::time_point last_data;
    bool complete = false;
};

// The listener's own loop: every connection it holds is read without blocking until its
// request is complete, so an idle client costs a socket and no thread. The system tells
// which sockets have something to read, so idle clients cost the loop nothing either.
class Listener {
public:
    Listener(const std::shared_ptr<AppHandle>& app, const net::Socket& socket, const BridgeConfig& config,
             const std::shared_ptr<LiveConnections>& live)
        : app_(app), socket_(socket), config_(config), live_(live) {}

    void run() {
        net::set_blocking(socket_, false);
        listening_ = watch_.watch(socket_, LISTENER_KEY);
        bool listener_watched_once = listening_;
        std::vector<std::uint64_t> readable;
        for (;;) {
            start_threads();
            const auto now = Clock::now();
            if (!listening_ && now >= accept_paused_until_) {
                listening_ = watch_.watch(socket_, LISTENER_KEY, listener_watched_once);
                listener_watched_once = listener_watched_once || listening_;
            }
            if (!watch_.wait(readable, wait_time(now))) {
                std::this_thread::sleep_for(PLACE_RECHECK);  // no busy loop should the wait keep failing
                continue;
            }

            const auto after = Clock::now();
            bool connections_waiting = false;
            for (const std::uint64_t key : readable) {
                if (key == LISTENER_KEY) {
                    connections_waiting = true;
                    listening_ = false;
                    continue;
                }
                const auto found = waiting_.find(key);
                if (found == waiting_.end()) continue;  // taken as it stood, or gone, meanwhile
                Held& held = found->second;
                read_from(held, after);
                if (!held.complete && held.socket.valid()) watch_.watch(held.socket, key, true);
            }
            if (connections_waiting && !accept_all(after)) return;
            settle(after);
        }
    }

private:
    static constexpr std::uint64_t LISTENER_KEY = 0;

    // Until the next deadline of a held connection, or a short while when complete requests
    // wait for a thread.
    std::chrono::milliseconds wait_time(Clock::time_point now) const {
        auto wake = Clock::time_point::max();
        if (!ready_.empty()) wake = std::max(now + PLACE_RECHECK, threads_paused_until_);
        // Accepting paused, or (rarely) the system refused to watch the listening socket.
        if (!listening_) wake = std::min(wake, std::max(accept_paused_until_, now + PLACE_RECHECK));
        for (const auto& [key, held] : waiting_) wake = std::min(wake, deadline(held));
        if (wake == Clock::time_point::max()) return std::chrono::milliseconds(-1);
        if (wake <= now) return std::chrono::milliseconds(0);
        // Rounded up, so that the deadline has passed when the wait ends.
        return std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    }

    Clock::time_point deadline(const Held& held) const {
        const auto limit = held.accepted + config_.read_timeout;
        return held.bytes.empty() ? limit : std::min(limit, held.last_data + config_.quiet_period);
    }

    void read_from(Held& held, Clock::time_point now) {
        char buffer[4096];
        while (!held.complete) {
            const std::size_t room = std::min(sizeof buffer, REQUEST_HEAD_LIMIT - held.bytes.size());
            const auto got = net::receive_some(held.socket, buffer, room);
            switch (got.status) {
            case net::ReceiveStatus::data: {
                const std::size_t looked_at = held.bytes.size();
                held.bytes.append(buffer, got.size);
                held.last_data = now;
                held.complete = held.bytes.size() >= REQUEST_HEAD_LIMIT || head_ended(held.bytes, looked_at);
                break;
            }
            case net::ReceiveStatus::closed:
                // All the peer will send; with nothing sent it goes unanswered.
                held.complete = true;
                if (held.bytes.empty()) held.socket.close();
                return;
            case net::ReceiveStatus::failed:
                held.socket.close();
                return;
            case net::ReceiveStatus::would_block:
                return;
            }
        }
    }

    // Moves complete requests to the queue for threads, and drops closed connections and
    // those that sent nothing within the read time-out.
    void settle(Clock::time_point now) {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            Held& held = it->second;
            if (held.socket.valid() && !held.complete && now >= deadline(held)) {
                if (held.bytes.empty()) {
                    held.socket.close();  // closed unanswered
                } else {
                    held.complete = true;  // quiet, or out of time: taken as it stands
                }
            }
            if (!held.socket.valid()) {
                it = waiting_.erase(it);
            } else if (held.complete) {
                ready_.push_back(std::move(held));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Accepts every connection waiting. False once the listening socket is closed.
    bool accept_all(Clock::time_point now) {
        bool accepted_one = false;
        for (;;) {
            auto accepted = net::accept_connection(socket_);
            if (auto* failure = std::get_if<net::AcceptFailure>(&accepted)) {
                switch (*failure) {
                case net::AcceptFailure::closed:
                    return false;
                case net::AcceptFailure::none_waiting:
                    return true;
                case net::AcceptFailure::transient:
                    continue;
                case net::AcceptFailure::out_of_descriptors:
                    // The system wants a free descriptor before it looks for a connection, so
                    // after one was accepted this says nothing: the next wait tells whether
                    // more are waiting. Otherwise one is, and the oldest idle connection
                    // makes room for it.
                    if (accepted_one) return true;
                    if (!waiting_.empty()) {
                        turn_away_oldest();
                        continue;
                    }
                    accept_paused_until_ = now + OUT_OF_DESCRIPTORS_PAUSE;
                    return true;
                }
            }
            auto connection = std::move(std::get<net::Socket>(accepted));
            accepted_one = true;
            if (held_count() >= config_.max_waiting) {
                if (waiting_.empty()) {
                    turn_away(connection);
                    live_->accepted.fetch_add(1);
                    continue;
                }
                turn_away_oldest();
            }
            const std::uint64_t key = next_key_++;
            Held& held = waiting_.emplace(key, Held{std::move(connection), {}, now, now}).first->second;
            // A client usually sends its request with its connection, so it is read at once;
            // only the rest is waited for. Should the system refuse to watch a connection, it
            // is closed at its read time-out.
            read_from(held, now);
            if (!held.complete && held.socket.valid()) watch_.watch(held.socket, key);
            const std::size_t count = held_count();
            for (auto peak = live_->waiting_peak.load(); count > peak && !live_->waiting_peak.compare_exchange_weak(peak, count);) {
            }
            live_->accepted.fetch_add(1);  // last, so that the other figures already count it
        }
    }

    std::size_t held_count() const { return waiting_.size() + ready_.size(); }

    void turn_away_oldest() {
        turn_away(waiting_.begin()->second.socket);
        waiting_.erase(waiting_.begin());
    }

    // "503" in one send that cannot block, then closed.
    void turn_away(net::Socket& connection) {
        static const std::string reply = http_reply(STATUS_UNAVAILABLE, UNAVAILABLE_BODY);
        net::send_all(connection, reply);
        connection.close();
        live_->turned_away.fetch_add(1);
    }

    // Hands complete requests, oldest first, to threads while there are places. When the
    // system refuses a thread (a process or task limit reached), the request goes back to the
    // head of the queue and the listener tries again after a pause, as when it runs out of
    // descriptors; meanwhile requests wait, or are answered "503" once too many are held.
    void start_threads() {
        if (Clock::now() < threads_paused_until_) return;
        while (!ready_.empty()) {
            auto slot = ConnectionSlot::take(live_, config_.max_connections);
            if (!slot) return;
            // The thread takes its own hold on the handle: a listener that ends must not take
            // the handle away from connections still being served.
            auto job = std::make_unique<ConnectionJob>(ConnectionJob{app_, config_, std::move(*slot),
                                                                     std::move(ready_.front().socket),
                                                                     std::move(ready_.front().bytes)});
            if (!try_start_detached_thread(BRIDGE_THREAD_STACK_SIZE, job)) {
                ready_.front().socket = std::move(job->connection);
                ready_.front().bytes = std::move(job->request);
                threads_paused_until_ = Clock::now() + BRIDGE_THREAD_RETRY;
                return;
            }
            ready_.pop_front();
        }
    }

    // What a connection thread runs, with all it owns.
    struct ConnectionJob {
        std::shared_ptr<AppHandle> app;
        BridgeConfig config;
        ConnectionSlot slot;
        net::Socket connection;
        std::string request;

        void operator()() {
            run_thread_body(CONNECTION_THREAD_NAME, [&] {
                bridge_connection(std::move(app), std::move(connection), std::move(request), config);
            });
        }
    };

    std::shared_ptr<AppHandle> app_;
    const net::Socket& socket_;
    BridgeConfig config_;
    std::shared_ptr<LiveConnections> live_;
    net::ReadWatch watch_;
    bool listening_ = false;  // whether the listening socket is watched
    // Connections whose requests are still arriving, by a key given in the order accepted:
    // the oldest first.
    std::map<std::uint64_t, Held> waiting_;
    std::uint64_t next_key_ = LISTENER_KEY + 1;
    std::deque<Held> ready_;
    Clock::time_point accept_paused_until_{};
    Clock::time_point threads_paused_until_{};
};

} // namespace

std::size_t bridge_default_max_waiting() {
    const auto limit = net::descriptor_limit();
    if (!limit) return BRIDGE_MAX_WAITING;
    return std::clamp<std::size_t>(*limit / 2, 16, BRIDGE_MAX_WAITING);
}

void serve_bridge(const std::shared_ptr<AppHandle>& app, const net::Socket& listener, const BridgeConfig& config,
                  const std::shared_ptr<LiveConnections>& live) {
    Listener(app, listener, config, live).run();
}

void bridge_listener(std::shared_ptr<AppHandle> app, const BridgeConfig& config) {
    auto bound = net::listen_tcp4(BRIDGE_HOST, config.port, BRIDGE_BACKLOG);
    if (const auto* error = std::get_if<std::string>(&bound)) {
        const std::string line =
            "Failed to bind TCP listener on port " + std::to_string(config.port) + ": " + *error + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    serve_bridge(app, std::get<net::Socket>(bound), config, std::make_shared<LiveConnections>());
}

void bridge_listener(std::shared_ptr<AppHandle> app) { bridge_listener(std::move(app), BridgeConfig{}); }

} // namespace kalvo
