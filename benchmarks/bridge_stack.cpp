// How much stack a bridge connection thread takes (a figure, not a test):
//   build/dev/benchmarks/bridge_stack
// Runs the whole body of a connection thread (bridge_connection and the fatal-error report
// around it) for each kind of request, each on a thread whose stack was painted before, and
// prints how deep each one reached. The fixed stack of the connection threads is sized from
// the largest figure, with a margin.

#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bridge/bridge.hpp"
#include "core/fatal.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace kalvo;

constexpr std::size_t PAINTED_SIZE = 4u << 20;
constexpr unsigned char PAINT = 0xA5;

struct Run {
    std::shared_ptr<AppHandle> app;
    std::string request;
    BridgeConfig config;
    int socket;
};

void* connection_body(void* argument) {
    auto* run = static_cast<Run*>(argument);
    run_thread_body("<unnamed>", [&] {
        bridge_connection(run->app, net::Socket(run->socket), std::move(run->request), run->config);
    });
    return nullptr;
}

// Bytes of stack, counted from its top, that a connection thread serving `request` touched.
std::size_t stack_used(const std::shared_ptr<AppHandle>& app, std::string request) {
    void* stack = ::mmap(nullptr, PAINTED_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return 0;
    std::memset(stack, PAINT, PAINTED_SIZE);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    Run run{app, std::move(request), BridgeConfig{}, pair[0]};
    run.config.port = 3003;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, PAINTED_SIZE);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, connection_body, &run);
    pthread_attr_destroy(&attributes);
    if (error == 0) pthread_join(thread, nullptr);
    ::close(pair[1]);

    // The thread's descriptor and thread-local storage sit at the top of the area as well.
    const auto* bytes = static_cast<const unsigned char*>(stack);
    std::size_t untouched = 0;
    while (untouched < PAINTED_SIZE && bytes[untouched] == PAINT) ++untouched;
    ::munmap(stack, PAINTED_SIZE);
    return error == 0 ? PAINTED_SIZE - untouched : 0;
}

std::string request_for(const std::string& first_line, const std::string& headers = "") {
    return first_line + "\r\nHost: 127.0.0.1:3003\r\n" + headers + "\r\n";
}

} // namespace

int main() {
    testing::FakeApp fake;
    // Rules and window texts make the record, and with it the JSON work, larger.
    {
        auto state = fake.blocker_state().app_state.lock();
        for (int i = 0; i < 200; ++i) state->rules.push_back(Rule{"example.com/" + std::to_string(i), true});
        state->active_window_title = std::string(2000, 'x');
    }
    const std::shared_ptr<AppHandle> app(std::shared_ptr<AppHandle>(), &fake);

    std::string cookies = "Cookie: ";
    while (cookies.size() < 15000) cookies += "name" + std::to_string(cookies.size()) + "=value; ";
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"/status", request_for("GET /status HTTP/1.1")},
        {"/block (saves the state file)", request_for("GET /block?pattern=youtube.com%2Fshorts HTTP/1.1")},
        {"OPTIONS", request_for("OPTIONS /status HTTP/1.1")},
        {"not found", request_for("GET /nothing HTTP/1.1")},
        {"forbidden (a web page's Origin)", request_for("GET /status HTTP/1.1", "Origin: https://example.com\r\n")},
        {"/status with a 15 KB header section", request_for("GET /status HTTP/1.1", cookies + "\r\n")},
        {"invalid UTF-8 in the first line", request_for("GET /st\xff\xfe\xc3 HTTP/1.1")},
        {"no reply (one word)", "GET\r\n\r\n"},
    };
    std::size_t most = 0;
    for (const auto& c : cases) {
        const std::size_t used = stack_used(app, c.request);
        most = std::max(most, used);
        std::printf("%-40s %6zu bytes\n", c.what, used);
    }
    // A fatal error: the lock left failed, so the request ends in the report on stderr.
    try {
        auto held = fake.blocker_state().app_state.lock();
        throw std::runtime_error("leave the lock failed");
    } catch (const std::runtime_error&) {
    }
    std::fflush(stdout);
    const int saved_stderr = ::dup(2);
    if (FILE* quiet = std::fopen("/dev/null", "w")) ::dup2(::fileno(quiet), 2);
    const std::size_t fatal_used = stack_used(app, request_for("GET /status HTTP/1.1"));
    ::dup2(saved_stderr, 2);
    most = std::max(most, fatal_used);
    std::printf("%-40s %6zu bytes\n", "fatal error (lock left failed)", fatal_used);
    std::printf("%-40s %6zu bytes (connection threads get %zu)\n", "most", most, BRIDGE_THREAD_STACK_SIZE);
    return 0;
}
