// The bridge over real loopback connections.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "bridge/request.hpp"
#include "bridge_fixture.hpp"
#include "core/fatal.hpp"
#include "core/json.hpp"
#include "support/time_zone.hpp"

namespace kalvo::testing {
namespace {

constexpr std::uint64_t NOW = 1'700'000'000;  // Tuesday 22:13 UTC: weekday slot 1 in UTC

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ok(std::string_view body) { return http_reply(STATUS_OK, body); }
const std::string PREFLIGHT = http_reply(STATUS_OK, "");
const std::string NOT_FOUND = http_reply(STATUS_NOT_FOUND, NOT_FOUND_BODY);
const std::string FORBIDDEN = http_reply(STATUS_FORBIDDEN, FORBIDDEN_BODY);

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() { app.set_now(NOW); }

    AppState state() { return *app.blocker_state().app_state.lock(); }
    void change_state(const std::function<void(AppState&)>& change) { change(*app.blocker_state().app_state.lock()); }
    std::string request(std::string_view first_line, std::string_view headers = "") {
        return exchange(bridge.port(), std::string(first_line) + "\r\nHost: " + bridge.host() + "\r\n" +
                                           std::string(headers) + "\r\n");
    }

    ScopedTimeZone zone{"UTC"};  // the weekday slots below are UTC's
    OrderedApp app;
    TestBridge bridge{app};
};

TEST_F(BridgeTest, RoutesThatLeaveTheStateAlone) {
    struct Case {
        std::string first_line;
        const std::string& reply;
    } cases[] = {
        {"OPTIONS /status HTTP/1.1", PREFLIGHT},
        {"OPTIONS /block?pattern=x HTTP/1.1", PREFLIGHT},
        {"OPTIONS * HTTP/1.1", PREFLIGHT},
        {"GET / HTTP/1.1", NOT_FOUND},
        {"GET /blo HTTP/1.1", NOT_FOUND},
        {"GET /STATUS HTTP/1.1", NOT_FOUND},
        {"GET /favicon.ico HTTP/1.1", NOT_FOUND},
    };
    const AppState before = state();
    for (const auto& c : cases) EXPECT_EQ(request(c.first_line), c.reply) << c.first_line;
    EXPECT_EQ(PREFLIGHT.size(), 196u);
    EXPECT_EQ(NOT_FOUND.size(), 225u);

    // A first line cut short by the peer's first write is all the bridge sees.
    Client split(bridge.port());
    split.send("GET /sta");
    EXPECT_EQ(split.read_to_end(), NOT_FOUND);

    EXPECT_EQ(state(), before);
    EXPECT_TRUE(app.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(app.state_file()));
}

TEST_F(BridgeTest, StatusIsAHeartbeatThatAnswersTheWholeState) {
    for (std::string first_line : {"GET /status HTTP/1.1", "options /status HTTP/1.1", "GET\t/status?x=1\tHTTP/1.1",
                                   "POST /statusbar"}) {
        app.set_now(NOW + first_line.size());
        const std::string reply = request(first_line);
        const AppState after = state();
        EXPECT_TRUE(after.extension_active);
        EXPECT_EQ(after.last_extension_ping, NOW + first_line.size());
        EXPECT_EQ(reply, ok(state_to_json(after))) << first_line;
    }
    // Bare line feeds and no headers at all.
    EXPECT_EQ(exchange(bridge.port(), "GET /status HTTP/1.1\n\n"), ok(state_to_json(state())));

    EXPECT_EQ(state().block_count, 0u);
    EXPECT_TRUE(app.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(app.state_file()));
}

TEST_F(BridgeTest, BlockCountsTellsThePageRaisesTheWindowAndSaves) {
    change_state([](AppState& s) {
        s.block_count = 41;
        s.time_saved_minutes = 100;
    });
    const std::string reply = request("POST /block HTTP/1.1");
    EXPECT_EQ(reply, ok(R"({"status":"blocked","pattern":"extension-block","block_count":42})"));
    EXPECT_EQ(reply.size(), 262u);

    const AppState after = state();
    EXPECT_EQ(after.block_count, 42u);
    EXPECT_EQ(after.time_saved_minutes, 105u);
    EXPECT_EQ(after.weekly_history, (std::vector<std::uint32_t>{0, 1, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(after.extension_active);
    EXPECT_EQ(after.last_extension_ping, NOW);

    EXPECT_EQ(app.calls(), (std::vector<std::string>{"emit block-triggered (not saved)", "focus main (not saved)",
                                                      "emit state-updated (saved)"}));
    const auto emissions = app.emissions();
    ASSERT_EQ(emissions.size(), 2u);
    EXPECT_EQ(emissions[0].payload, "null");
    EXPECT_EQ(emissions[1].payload, state_to_json(after));
    EXPECT_EQ(read_file(app.state_file()), state_to_json(after));
}

TEST_F(BridgeTest, BlockEchoesItsLabel) {
    struct Case {
        std::string path;
        std::string body;
    } cases[] = {
        {"/block?pattern=youtube.com%2Fshorts%3A%20x&tab=3", R"({"status":"blocked","pattern":"youtube.com/shorts: x","block_count":1})"},
        {"/block?pattern=a%2fb", R"({"status":"blocked","pattern":"a%2fb","block_count":2})"},
        {"/block?pattern=", R"({"status":"blocked","pattern":"","block_count":3})"},
        {"/blockx?q=1&spattern=first&pattern=second", R"({"status":"blocked","pattern":"first","block_count":4})"},
        {"/block?pattern=say\"hi\"\\now", R"({"status":"blocked","pattern":"say\"hi\"\\now","block_count":5})"},
        {"/block?pattern=caf\xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\xAC", "{\"status\":\"blocked\",\"pattern\":\"caf\xC3\xA9\xE2\x80\x94\xF0\x9F\x8E\xAC\",\"block_count\":6}"},
        {"/block?pattern=\xFF", "{\"status\":\"blocked\",\"pattern\":\"\xEF\xBF\xBD\",\"block_count\":7}"},
    };
    for (const auto& c : cases) {
        const std::string reply = request("GET " + c.path + " HTTP/1.1");
        EXPECT_EQ(reply, ok(c.body)) << c.path;
        // The length counts bytes: "Content-Length: 74" for the non-ASCII label.
        EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(state().block_count, 7u);
}

TEST_F(BridgeTest, BlockCountsInPauseAndWrapsTheCounters) {
    change_state([](AppState& s) {
        s.mode = "pause";
        s.break_until = NOW + 600;
        s.rules.clear();
        s.block_count = 4294967295u;
        s.time_saved_minutes = 4294967295u;
        s.weekly_history = {9, 9, 9};  // slot 1 exists
    });
    EXPECT_EQ(request("GET /block"), ok(R"({"status":"blocked","pattern":"extension-block","block_count":0})"));
    app.set_now(NOW + 4 * 86400);  // Saturday: slot 5, past the end of a three-slot history
    EXPECT_EQ(request("GET /block"), ok(R"({"status":"blocked","pattern":"extension-block","block_count":1})"));

    const AppState after = state();
    EXPECT_EQ(after.mode, "pause");
    EXPECT_EQ(after.time_saved_minutes, 9u);
    EXPECT_EQ(after.weekly_history, (std::vector<std::uint32_t>{9, 10, 9}));
}

TEST_F(BridgeTest, ConcurrentBlocksGetTheirOwnCounts) {
    constexpr int clients = 8;
    std::vector<std::string> replies(clients);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] { replies[i] = request("POST /block?pattern=p" + std::to_string(i) + " HTTP/1.1"); });
        }
    }
    std::set<std::string> counts;
    for (int i = 0; i < clients; ++i) {
        const auto at = replies[i].find(R"("block_count":)");
        ASSERT_NE(at, std::string::npos) << replies[i];
        counts.insert(replies[i].substr(at));
        EXPECT_NE(replies[i].find(R"("pattern":"p)" + std::to_string(i) + '"'), std::string::npos);
    }
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(clients));
    EXPECT_EQ(state().block_count, static_cast<std::uint32_t>(clients));
}

TEST_F(BridgeTest, NoReplyForEmptyOrOneWordRequests) {
    const AppState before = state();
    for (std::string bytes : {"GET", "GET\r\n\r\n", "\r\nGET /status HTTP/1.1\r\n\r\n", " \t \r\n"}) {
        EXPECT_EQ(exchange(bridge.port(), bytes), "") << bytes;
    }
    Client silent(bridge.port());
    silent.finish_sending();
    EXPECT_EQ(silent.read_to_end(), "");

    // A peer that resets before the read: nothing happens and the bridge goes on.
    Client reset(bridge.port());
    reset.reset();
    bridge.wait_until_live_at_most(0);

    EXPECT_EQ(state(), before);
    EXPECT_EQ(request("GET /"), NOT_FOUND);
}

TEST_F(BridgeTest, RoutesByTheFirst2048BytesAndChecksTheWholeHead) {
    // A long body: the first line still decides.
    const std::string head = "POST /block?pattern=long HTTP/1.1\r\nHost: " + bridge.host() + "\r\n\r\n";
    Client client(bridge.port());
    client.send(head + std::string(REQUEST_BUFFER_SIZE, 'x'));
    EXPECT_EQ(client.read_to_end(), ok(R"({"status":"blocked","pattern":"long","block_count":1})"));

    // A first line longer than 2048 bytes is cut there; the headers after it are still read.
    EXPECT_EQ(request("GET /block?pattern=" + std::string(3000, 'a') + " HTTP/1.1"),
              ok(R"({"status":"blocked","pattern":")" + std::string(REQUEST_BUFFER_SIZE - 19, 'a') +
                 R"(","block_count":2})"));
    EXPECT_EQ(exchange(bridge.port(), "GET /" + std::string(REQUEST_BUFFER_SIZE, 'a') + "\r\n\r\n"), NOT_FOUND);

    // Cookies of local web apps make an extension's request several KiB long.
    const std::string cookies = "Cookie: " + std::string(7000, 'c') + "\r\n";
    EXPECT_EQ(request("POST /block?pattern=with-cookies HTTP/1.1",
                      cookies + "Origin: chrome-extension://abcdefghijklmnop\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: cors\r\n"),
              ok(R"({"status":"blocked","pattern":"with-cookies","block_count":3})"));
    EXPECT_EQ(request("GET /status HTTP/1.1", cookies).substr(0, STATUS_OK.size()), STATUS_OK);
    // An Origin or Sec-Purpose far behind the first 2048 bytes is seen all the same.
    EXPECT_EQ(request("POST /block HTTP/1.1", cookies + "Origin: https://example.com\r\n"), FORBIDDEN);
    EXPECT_EQ(request("POST /block HTTP/1.1", cookies + cookies + "Sec-Purpose: prefetch\r\n"), FORBIDDEN);

    // A header section sent in pieces is read to its end.
    Client pieces(bridge.port());
    pieces.send("POST /block HTTP/1.1\r\nHost: " + bridge.host() + "\r\n" + cookies);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pieces.send("Origin: https://example.com\r\n\r\n");
    EXPECT_EQ(pieces.read_to_end(), FORBIDDEN);

    // A header section that does not end within REQUEST_HEAD_LIMIT bytes may hide anything.
    const std::string endless = "Cookie: " + std::string(REQUEST_HEAD_LIMIT, 'c') + "\r\n";
    EXPECT_EQ(request("GET /status HTTP/1.1", endless), FORBIDDEN);
    EXPECT_EQ(request("GET / HTTP/1.1", endless), NOT_FOUND);
    EXPECT_EQ(request("OPTIONS /status HTTP/1.1", endless), PREFLIGHT);

    EXPECT_EQ(state().block_count, 3u);
}

TEST_F(BridgeTest, ARequestWithoutItsEmptyLineIsServedOnceItsSenderIsQuiet) {
    // A raw client that sends the first line alone and waits for the answer.
    const auto start = std::chrono::steady_clock::now();
    Client waiting(bridge.port());
    waiting.send("GET /status");
    const std::string reply = waiting.read_to_end();
    EXPECT_LT(std::chrono::steady_clock::now() - start, BRIDGE_READ_TIMEOUT / 2);
    EXPECT_EQ(reply, ok(state_to_json(state())));

    // One that stops sending after some headers, and one that closes its side at once.
    Client some(bridge.port());
    some.send("POST /block?pattern=raw HTTP/1.1\r\nHost: " + bridge.host() + "\r\n");
    EXPECT_EQ(some.read_to_end(), ok(R"({"status":"blocked","pattern":"raw","block_count":1})"));
    Client closing(bridge.port());
    closing.send("GET /nothing-here");
    closing.finish_sending();
    EXPECT_EQ(closing.read_to_end(), NOT_FOUND);
}

TEST_F(BridgeTest, RefusesWebPagesAndForeignHostsWithoutChangingAnything) {
    const std::string port = std::to_string(bridge.port());
    struct Case {
        std::string first_line;
        std::string headers;
    } cases[] = {
        {"GET /status HTTP/1.1", "Origin: http://127.0.0.1:8080\r\n"},
        {"POST /block?pattern=x HTTP/1.1", "Origin: https://example.com\r\n"},
        {"POST /block HTTP/1.1", "Origin: null\r\n"},
        {"OPTIONS /block HTTP/1.1", "Origin: http://localhost:5173\r\nAccess-Control-Request-Method: POST\r\n"},
        {"GET / HTTP/1.1", "Origin: https://example.com\r\n"},
        // What Chromium sends for a page's speculation rules (prefetch, then prerender) and
        // for an address the page gets the user to open.
        {"GET /block?pattern=prefetched HTTP/1.1",
         "Sec-Purpose: prefetch\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\nReferer: https://example.com/\r\n"},
        {"GET /status HTTP/1.1",
         "Sec-Purpose: prefetch;prerender\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Dest: document\r\n"},
        {"GET /status HTTP/1.1", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\nSec-Fetch-User: ?1\r\n"},
    };
    const AppState before = state();
    for (const auto& c : cases) EXPECT_EQ(request(c.first_line, c.headers), FORBIDDEN) << c.headers;
    for (std::string host : {"rebound.example:" + port, "127.0.0.1:" + std::to_string(bridge.port() ^ 1), "[::1]:" + port}) {
        EXPECT_EQ(exchange(bridge.port(), "POST /block HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), FORBIDDEN) << host;
    }
    EXPECT_EQ(FORBIDDEN.size(), 225u);
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(app.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(app.state_file()));

    // The extension's own origin, and the other spelling of the host, are served.
    EXPECT_EQ(request("POST /block HTTP/1.1", "Origin: chrome-extension://abcdefghijklmnop\r\n"),
              ok(R"({"status":"blocked","pattern":"extension-block","block_count":1})"));
    EXPECT_EQ(exchange(bridge.port(), "GET /status HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: moz-extension://0a1b\r\n\r\n"),
              ok(state_to_json(state())));
}

TEST(BridgeLimits, AnIdleConnectionIsClosedAfterTheReadTimeOut) {
    OrderedApp app;
    TestBridge bridge(app, BridgeConfig{.read_timeout = std::chrono::milliseconds(100)});
    Client idle(bridge.port());
    EXPECT_EQ(idle.read_to_end(), "");  // closed by the server, unanswered
    EXPECT_EQ(exchange(bridge.port(), "GET / HTTP/1.1\r\n\r\n"), NOT_FOUND);
}

TEST(BridgeLimits, RequestsBeyondTheThreadCapWaitForAPlace) {
    OrderedApp app;
    TestBridge bridge(app, BridgeConfig{.max_connections = 1});
    std::vector<std::unique_ptr<Client>> clients;
    {
        // While the state is locked, the first "/status" holds the one thread place.
        auto held = app.blocker_state().app_state.lock();
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<Client>(bridge.port()));
            clients.back()->send("GET /status HTTP/1.1\r\n\r\n");
        }
        while (bridge.live().count.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(bridge.live().count.load(), 1u);
    }
    // None of the waiting requests was dropped.
    for (const auto& client : clients) EXPECT_EQ(client->read_to_end().substr(0, STATUS_OK.size()), STATUS_OK);
    EXPECT_EQ(bridge.live().peak.load(), 1u);
    EXPECT_EQ(bridge.live().turned_away.load(), 0u);
}

std::size_t process_threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

// Raises this process's descriptor limit as far as it may and gives how many idle
// clients fit, at most `wanted`: each takes a descriptor here, and so does its accepted
// side while the bridge holds it, up to `bridge_places` of them.
std::size_t idle_clients_that_fit(std::size_t wanted, std::size_t bridge_places) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);
    const std::size_t spare = static_cast<std::size_t>(files.rlim_cur) - 128;
    return std::min(wanted, spare <= 2 * bridge_places ? spare / 2 : spare - bridge_places);
}

// What an idle client got: nothing yet (still open), or the whole reply and the close.
std::string reply_so_far(Client& client) {
    std::string got;
    char buffer[512];
    for (;;) {
        const auto n = ::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return got + "<closed>";
        } else {
            return got;
        }
    }
}

TEST(BridgeLimits, AThousandIdleConnectionsDoNotKeepTheExtensionOut) {
    const std::size_t idle_count = std::min(idle_clients_that_fit(1000, bridge_default_max_waiting()),
                                            bridge_default_max_waiting() - 1);
    OrderedApp app;
    // Held for the whole test however slowly the machine opens them.
    TestBridge bridge(app, BridgeConfig{.read_timeout = std::chrono::minutes(5)});
    const std::size_t threads_before = process_threads();

    const auto idle = bridge.open_idle(idle_count);
    ASSERT_EQ(bridge.live().waiting_peak.load(), idle_count);
    // Held by the listener alone: not one thread more.
    EXPECT_EQ(process_threads(), threads_before);
    EXPECT_EQ(bridge.live().count.load(), 0u);

    // The extension's heartbeat and a block, answered at once, well within the read time-out
    // that the idle connections still have.
    const auto start = std::chrono::steady_clock::now();
    const std::string extension = "Host: " + bridge.host() + "\r\nOrigin: chrome-extension://abcdefghijklmnop\r\n\r\n";
    EXPECT_EQ(exchange(bridge.port(), "GET /status HTTP/1.1\r\n" + extension).substr(0, STATUS_OK.size()), STATUS_OK);
    EXPECT_EQ(exchange(bridge.port(), "POST /block HTTP/1.1\r\n" + extension),
              http_reply(STATUS_OK, R"({"status":"blocked","pattern":"extension-block","block_count":1})"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // A thread for each of the two requests (the first one may not have ended when the
    // second came); no idle connection took one or was dropped.
    EXPECT_LE(bridge.live().peak.load(), 2u);
    EXPECT_EQ(bridge.live().turned_away.load(), 0u);
    for (auto& client : idle) EXPECT_EQ(reply_so_far(*client), "");
}

TEST(BridgeLimits, WhenEveryPlaceIsTakenTheOldestIdleConnectionIsAnswered503) {
    constexpr std::size_t places = 100;
    const std::size_t idle_count = idle_clients_that_fit(1000, places);
    OrderedApp app;
    TestBridge bridge(app, BridgeConfig{.read_timeout = std::chrono::minutes(5), .max_waiting = places});

    const auto idle = bridge.open_idle(idle_count);
    ASSERT_EQ(bridge.live().turned_away.load(), idle_count - places);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(bridge.port(), "GET /status HTTP/1.1\r\n\r\n").substr(0, STATUS_OK.size()), STATUS_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // Every idle connection that lost its place was told so, the oldest first; the newest
    // ones are still open.
    const std::string busy = http_reply(STATUS_UNAVAILABLE, UNAVAILABLE_BODY) + "<closed>";
    std::size_t answered = 0;
    for (std::size_t i = 0; i < idle.size(); ++i) {
        const std::string got = reply_so_far(*idle[i]);
        if (i < idle.size() - places) {
            EXPECT_EQ(got, busy) << i;
        } else if (!got.empty()) {
            EXPECT_EQ(got, busy) << i;  // made room for the "/status" request
        }
        answered += got.empty() ? 0 : 1;
    }
    EXPECT_EQ(answered, bridge.live().turned_away.load());
    EXPECT_LE(bridge.live().waiting_peak.load(), places);
}

TEST(BridgeLimits, OutOfDescriptorsTheOldestIdleConnectionMakesRoom) {
    OrderedApp app;
    TestBridge bridge(app, BridgeConfig{.read_timeout = std::chrono::minutes(5), .max_waiting = 1000});
    const auto idle = bridge.open_idle(20);

    // The newcomer's own socket exists; then every descriptor number is taken up to the
    // limit, so that the bridge cannot accept without giving one up.
    const int newcomer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(newcomer, 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    std::vector<int> holes;
    int limit = 0;
    for (int fd; (fd = ::dup(0)) >= 0;) {
        if (fd > highest) {
            ::close(fd);
            limit = fd;
            break;
        }
        holes.push_back(fd);
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlimit before = files;
    files.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(bridge.port());
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(newcomer, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    const std::string request = "GET /status HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(newcomer, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(newcomer, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));

    setrlimit(RLIMIT_NOFILE, &before);
    ::close(newcomer);
    for (int fd : holes) ::close(fd);

    EXPECT_EQ(reply.substr(0, STATUS_OK.size()), STATUS_OK);
    EXPECT_EQ(reply_so_far(*idle.front()), http_reply(STATUS_UNAVAILABLE, UNAVAILABLE_BODY) + "<closed>");
    EXPECT_EQ(reply_so_far(*idle[1]), "");
    // Only running out of descriptors turns connections away here, far below max_waiting,
    // and no more of them than there were newcomers.
    EXPECT_EQ(bridge.live().turned_away.load(), 1u);
}

// A connection thread runs on the bridge's own small stack, not the system's default.
TEST(BridgeLimits, AConnectionThreadHasTheFixedStack) {
    class StackApp : public FakeApp {
    public:
        bool emit(std::string_view event, std::string payload_json) override {
            pthread_attr_t attributes;
            std::size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getstacksize(&attributes, &size);
                pthread_attr_destroy(&attributes);
            }
            stack_size.store(size);
            return FakeApp::emit(event, std::move(payload_json));
        }
        std::atomic<std::size_t> stack_size{0};
    } app;
    TestBridge bridge(app);
    EXPECT_EQ(exchange(bridge.port(), "GET /block HTTP/1.1\r\n\r\n").substr(0, STATUS_OK.size()), STATUS_OK);
    EXPECT_EQ(app.stack_size.load(), BRIDGE_THREAD_STACK_SIZE);
}

// Clients that ask for a large record and never read it: each one's reply stops once the
// socket buffers are full. Past the send time-out their connections are dropped and their
// places freed, so they cannot keep every other client out.
TEST(BridgeLimits, ClientsThatNeverReadLoseTheirPlacesAfterTheSendTimeOut) {
    AppState large = default_state();
    // About 7 MB of /status: more than the system buffers of a connection hold.
    large.rules.assign(100000, Rule{"a-rather-long-pattern.example.com/reels/", true});
    OrderedApp app(large);
    const std::size_t places = 4;
    TestBridge bridge(app, BridgeConfig{.send_timeout = std::chrono::milliseconds(500), .max_connections = places});
    std::vector<std::unique_ptr<Client>> slow;
    for (std::size_t i = 0; i < places + 2; ++i) {
        // A small receive window, set before connecting: the reply fills it at once.
        slow.push_back(std::make_unique<Client>(bridge.port(), 4096));
        slow.back()->send("GET /status HTTP/1.1\r\n\r\n");
    }
    while (bridge.live().peak.load() < places) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Answered once the slow readers' time has run out (the client gives up after 60 s).
    const std::string reply = exchange(bridge.port(), "GET /status HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(reply == ok(state_to_json(copy_state(*app.blocker_state().app_state.lock())))) << reply.size() << " bytes";
    // The first ones had to go, their replies cut short, before this one found a place.
    std::size_t cut = 0;
    for (const auto& client : slow) cut += client->read_to_end().size() < reply.size() ? 1 : 0;
    EXPECT_GE(cut, places);
}

// Under a process limit the system refuses the listener every new thread: the request waits,
// the listener goes on, and once threads can be started again the request is answered.
TEST(BridgeListener, ARefusedThreadIsTriedAgainAndTheRequestWaits) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The limit binds neither root nor a process with root's capabilities.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        OrderedApp app;
        TestBridge bridge(app);
        Client client(bridge.port());
        rlimit limit{};
        ::getrlimit(RLIMIT_NPROC, &limit);
        const rlimit none{0, limit.rlim_max};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(77);
        client.send("GET /status HTTP/1.1\r\n\r\n");
        // Accepted and read, and still unanswered after several refused starts.
        while (bridge.live().accepted.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pollfd readable{client.fd(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(5 * BRIDGE_THREAD_RETRY.count())) != 0) ::_exit(2);
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(3);
        if (client.read_to_end().substr(0, STATUS_OK.size()) != STATUS_OK) ::_exit(4);
        if (exchange(bridge.port(), "OPTIONS / HTTP/1.1\r\n\r\n") != PREFLIGHT) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot take the user nobody's rights";
    ASSERT_TRUE(WIFEXITED(status)) << "the process ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: answered under the limit, 3: limit not lifted, 4: no answer after, "
                                         "5: the listener ended";
}

TEST(BridgeListener, WritesTheBindFailureAndReturns) {
    auto taken = net::listen_tcp4(BRIDGE_HOST, 0, BRIDGE_BACKLOG);
    ASSERT_TRUE(std::holds_alternative<net::Socket>(taken));
    const std::uint16_t port = net::local_port(std::get<net::Socket>(taken));

    FakeApp app;
    ::testing::internal::CaptureStderr();
    bridge_listener(borrowed(app), BridgeConfig{.port = port});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Failed to bind TCP listener on port " + std::to_string(port) + ": Address already in use\n");
}

TEST(BridgeListener, AConnectionHoldsTheHandleAfterTheListenerHasEnded) {
    auto bound = net::listen_tcp4(BRIDGE_HOST, 0, BRIDGE_BACKLOG);
    ASSERT_TRUE(std::holds_alternative<net::Socket>(bound));
    const net::Socket listener = std::move(std::get<net::Socket>(bound));
    const BridgeConfig config{.port = net::local_port(listener)};
    const auto live = std::make_shared<LiveConnections>();
    auto app = std::make_shared<FakeApp>();
    FakeApp& fake = *app;
    const std::weak_ptr<AppHandle> handle = app;
    std::thread listening(
        [app = std::move(app), &listener, config, live] { serve_bridge(app, listener, config, live); });

    Client client(config.port);
    {
        // The connection thread waits for the state while the listener ends.
        auto held = fake.blocker_state().app_state.lock();
        client.send("GET /status HTTP/1.1\r\n\r\n");
        while (live->count.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        net::shut_down(listener);
        listening.join();  // the listener's thread and its hold on the handle are gone
        ASSERT_FALSE(handle.expired());
    }
    EXPECT_EQ(client.read_to_end().substr(0, STATUS_OK.size()), STATUS_OK);
    while (!handle.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(BridgeListener, AFailedLockEndsOnlyTheConnectionThread) {
    OrderedApp app;
    run_thread_body("test", [&] {
        auto held = app.blocker_state().app_state.lock();
        fatal("failed while holding the lock");
    });
    TestBridge bridge(app);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exchange(bridge.port(), "GET /status HTTP/1.1\r\n\r\n"), "");
    bridge.wait_until_live_at_most(0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("thread '<unnamed>' failed at"), std::string::npos);
    EXPECT_EQ(exchange(bridge.port(), "OPTIONS / HTTP/1.1\r\n\r\n"), PREFLIGHT);
}

} // namespace
} // namespace kalvo::testing
