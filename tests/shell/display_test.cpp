/*
 * Tests x_display_socket_exists against DISPLAY strings. A temporary bound Unix socket stands for
 * a server socket named by path. A plain file and a missing path stand for what is not one, and
 * display numbers with no socket in /tmp/.X11-unix stand for absent local displays. SocketFile
 * binds its socket in the constructor and removes the file in the destructor, so each socket lasts
 * for the scope that declares it. When /tmp/.X11-unix is writable, the test also binds a socket
 * there under a free number and expects the local forms of that number to find it.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "shell/display.hpp"
#include "support/fake_app.hpp"

namespace kalvo {
namespace {

namespace fs = std::filesystem;

// A listening Unix socket at `path` for as long as it lives.
class SocketFile {
public:
    explicit SocketFile(const fs::path& path) : path_(path), fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts the path to fit sun_path and always ends it with a NUL.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // bound_ records whether bind succeeded, and the tests assert it before relying on the
        // socket file.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SocketFile() {
        ::close(fd_);
        // Only a successful bind created the file, so an unbound object never removes a path it
        // did not make.
        if (bound_) fs::remove(path_);
    }
    // Copying is deleted so that two objects never close the same descriptor or remove the same
    // file twice.
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;
    bool bound() const { return bound_; }

private:
    fs::path path_;
    int fd_;
    bool bound_ = false;
};

// A display number with no server socket in the standard folder.
int free_display_number() {
    // Scans 300 to 399 for a number with no X<n> entry.
    for (int n = 300; n < 400; ++n)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return n;
    // -1 when every number in the range is taken; the test's ASSERT_GE turns that into a failure.
    return -1;
}

TEST(XDisplaySocketExists, FindsTheServerSocketOfALocalDisplayOnly) {
    testing::TempDir dir;
    const fs::path socket_path = dir.path() / "X0";
    SocketFile socket(socket_path);
    ASSERT_TRUE(socket.bound());
    const fs::path plain_file = dir.path() / "plain";
    std::ofstream(plain_file) << "not a socket";
    const int absent = free_display_number();
    ASSERT_GE(absent, 0);
    const std::string absent_name = ":" + std::to_string(absent);

    const struct {
        std::string display;
        bool exists;
    } cases[] = {
        {socket_path.string(), true},
        {socket_path.string() + ":0", true},
        {socket_path.string() + ":0.1", true},
        {plain_file.string(), false},
        {(dir.path() / "missing").string() + ":0", false},
        {absent_name, false},
        {absent_name + ".0", false},
        {"unix" + absent_name, false},
        {"", false},
        {":", false},
        {":x", false},
        {"localhost:0", false},  // on another host, as far as the socket goes
        {"example.org:10.0", false},
    };
    // Each display is streamed in quotes on failure, so the "" and ":" cases stay visible in the
    // message.
    for (const auto& c : cases) EXPECT_EQ(x_display_socket_exists(c.display), c.exists) << '"' << c.display << '"';

    // The standard folder, with a server socket made for the test when the folder takes one.
    if (::access("/tmp/.X11-unix", W_OK) == 0) {
        // Reuses the free number, so the same names that were false above must turn true once the
        // socket exists; the destructor removes the socket at the end of the block.
        SocketFile server("/tmp/.X11-unix/X" + std::to_string(absent));
        ASSERT_TRUE(server.bound());
        EXPECT_TRUE(x_display_socket_exists(absent_name));
        EXPECT_TRUE(x_display_socket_exists(absent_name + ".0"));
        EXPECT_TRUE(x_display_socket_exists("unix" + absent_name));
        // A host name before the colon makes the display non-local even though the socket for that
        // number now exists.
        EXPECT_FALSE(x_display_socket_exists("otherhost" + absent_name));
    }
}

} // namespace
} // namespace kalvo
