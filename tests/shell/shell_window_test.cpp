// The shell in a real window under X: the test site's page drives the command and event
// bridges through a fake command handler (shell_harness), and pages that the capability does
// not cover (a second window, a page of another origin) try the same and must get nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Passed to posix_spawn so the harness inherits DISPLAY and the rest of this process's
// environment.
extern char** environ;

namespace {

// A one-page HTTP server on an ephemeral loopback port: the page of another origin, and the
// address it reports back to.
class ForeignSite {
public:
    // sin_port is left zero by the value initialisation, so the kernel picks a free port, and
    // getsockname reads it back for url(). The serving thread starts last, after fd_ and port_ are
    // set.
    ForeignSite() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 16);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ForeignSite() {
        // stop_ is set before shutdown. Shutdown makes the blocked accept fail, serve sees stop_
        // and leaves its loop, and only then can join return.
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::vector<std::string> requests() {
        // Returns a copy under the lock, because serve appends from its own thread.
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // The page records which of the shell's objects it can see. It requests /leak if anything
    // calls the receive hooks, so the test expects a /report request and no /leak request.
    static constexpr const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>foreign</title></head><body>
<script>
  // Catch anything the shell might hand to a page of ours.
  window.__kalvoShellReceive = {
    settle: () => fetch("/leak?settle"), dispatch: (event) => fetch("/leak?dispatch=" + event) };
  const port = window.kalvo_ipc;
  if (port) {
    port.postMessage(JSON.stringify({ id: 1, kind: "invoke", name: "echo", args: { from: "foreign" } }));
    port.postMessage(JSON.stringify({ id: 2, kind: "listen", name: "beat" }));
  }
  fetch("/report?shell=" + typeof window.kalvoShell + "&ipc=" + typeof window.__KALVO_IPC__ + "&port=" + typeof port);
</script></body></html>)";

    // Serves one connection at a time and reads only until the end of the headers; just the
    // request line is kept.
    void serve() {
        while (!stop_) {
            const int client = accept(fd_, nullptr, nullptr);
            // An accept that fails, as after shutdown, comes back here so the loop re-checks
            // stop_.
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string line = request.substr(0, request.find("\r\n"));
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            // Only "GET / " gets the page. /report and /leak get an empty 200, since their request
            // line is already recorded, and that line is all the test reads.
            const std::string body = line.starts_with("GET / ") ? PAGE : "";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n"
                                      "Connection: close\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)!write(client, reply.data(), reply.size());
            close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The harness process, its standard output read line by line.
class Harness {
public:
    // The child's stdout becomes the pipe's write end. Both the child and the parent close their
    // copies of the other end, so the parent's reads see EOF once the child exits. EXPECT rather
    // than ASSERT because a constructor cannot return early from the test.
    explicit Harness(const std::string& foreign_url) {
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        const std::string program = SHELL_HARNESS_PATH;
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(foreign_url.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
        out_ = pipe_fds[0];
    }
    ~Harness() {
        // The harness's run loop does not end on its own; waitpid then reaps the terminated child.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }

    // Reads lines until `done` says so; the deadline only bounds a failing run.
    template <typename Done>
    void read_until(Done done, std::chrono::seconds limit = std::chrono::seconds(90)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // done is checked before each read, so a condition already met returns at once. The 200 ms
        // poll timeout lets the deadline be re-checked while the child is silent.
        while (!done(lines) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            // EOF or a read error means the harness exited, so nothing more can arrive.
            if (n <= 0) break;
            partial_.append(buffer, static_cast<std::size_t>(n));
            // Moves each complete line into lines and keeps the unfinished tail for the next read:
            // "SETUP\nCAL" yields "SETUP" and keeps "CAL".
            for (std::size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
                lines.push_back(partial_.substr(0, end));
        }
    }

    std::vector<std::string> lines;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string partial_;
};

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.starts_with(prefix)) return true;
    return false;
}

bool has_request(const std::vector<std::string>& requests, const std::string& prefix) {
    for (const std::string& request : requests)
        if (request.starts_with(prefix)) return true;
    return false;
}

TEST(ShellWindow, OwnPageUsesBothBridgesAndOtherPagesGetNothing) {
    // Skips when no X display is set.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (scripts/x-session)";
    ForeignSite foreign;
    Harness harness(foreign.url());
    const std::string foreign_refused = "REFUSED main " + foreign.url();
    // Waits for both windows' refusals and the foreign page's report request. foreign.requests()
    // is fetched again on every check, because that request arrives on the server's thread, not on
    // the pipe.
    harness.read_until([&](const std::vector<std::string>& lines) {
        return has_line(lines, foreign_refused + " invoke") && has_line(lines, foreign_refused + " listen") &&
               has_line(lines, "REFUSED other kalvo://localhost/other.html invoke") &&
               has_line(lines, "REFUSED other kalvo://localhost/other.html listen") &&
               has_request(foreign.requests(), "GET /report");
    });
    std::string output;
    for (const std::string& line : harness.lines) output += line + "\n";

    // The setup hook runs before any call of a page reaches the handler.
    ASSERT_FALSE(harness.lines.empty());
    // The setup hook prints SETUP, so it must precede every CALL and REPORT.
    EXPECT_EQ(harness.lines.front(), "SETUP") << output;
    for (const char* check : {"same-object", "module-ran", "echo", "null-reply", "rejects", "not-found", "event",
                              "keys-handled",
                              "event-after-navigated"})
        EXPECT_TRUE(has_line(harness.lines, std::string("REPORT ") + check + " ok")) << check << "\n" << output;
    // WebKitGTK paints no backdrop blur without GL compositing, and the page is told so.
    const char* no_compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    // Blur is expected unless the variable is set to something other than "0"; with "1", the page
    // must report false.
    const bool blur = no_compositing == nullptr || std::string(no_compositing) == "0";
    EXPECT_TRUE(has_line(harness.lines, std::string("REPORT backdrop-blur ok ") + (blur ? "true" : "false"))) << output;
    EXPECT_TRUE(has_line(harness.lines, "REPORT not-found ok command no_such_command not found")) << output;
    EXPECT_TRUE(has_line(harness.lines, "REPORT done ok")) << output;

    // Both refused pages' messages: refused before the handler saw anything.
    EXPECT_TRUE(has_line(harness.lines, foreign_refused + " invoke")) << output;
    EXPECT_TRUE(has_line(harness.lines, foreign_refused + " listen")) << output;
    EXPECT_TRUE(has_line(harness.lines, "REFUSED other kalvo://localhost/other.html invoke")) << output;
    for (const std::string& line : harness.lines) {
        // Only the foreign page's echo arguments contain "from", so any output line holding it
        // means a refused call reached the handler.
        EXPECT_EQ(line.find("\"from\""), std::string::npos) << "a refused page reached the handler: " << line;
        EXPECT_FALSE(line.starts_with("REPORT other-has-bridge")) << line;
    }

    // The foreign page has the toolkit's raw message port but no bridge object, and nothing
    // of ours (replies, events) reached it.
    const std::vector<std::string> requests = foreign.requests();
    // typeof gives "undefined" for the shell's two objects and "object" for the toolkit's port.
    EXPECT_TRUE(has_request(requests, "GET /report?shell=undefined&ipc=undefined&port=object")) << requests.size();
    EXPECT_FALSE(has_request(requests, "GET /leak"));
}

} // namespace
