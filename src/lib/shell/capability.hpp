#pragma once
// Who may use the shell's bridges: the application's own pages in the windows that a
// capability names. Every script message is checked against the sender's URL and window.

#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

// The application's own origin: pages served from the embedded assets.
inline constexpr std::string_view APP_SCHEME = "kalvo";
#ifdef _WIN32
// WebView2 serves pages of our own only through its resource-request interception, on a plain
// http origin; a .localhost host never reaches the network or DNS.
inline constexpr std::string_view APP_ORIGIN = "http://kalvo.localhost";
#else
// WebKitGTK serves a scheme of our own; it never reaches the network.
inline constexpr std::string_view APP_ORIGIN = "kalvo://localhost";
#endif

// The URL of a page of the application's own origin ("index.html" -> APP_ORIGIN/index.html).
std::string app_url(std::string_view page);

// True for URLs of the application's own origin only: scheme, host and the absence of a
// port or user part all exactly as APP_ORIGIN has them.
bool is_app_origin(std::string_view url);

// A window label pattern: '*' matches any run of characters, everything else itself.
class WindowPattern {
public:
    // Fatal for an empty pattern or one with characters no label can hold.
    static WindowPattern parse(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return text_; }

private:
    explicit WindowPattern(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The shell's built-in operations that a capability can grant.
inline constexpr std::string_view OP_EVENT_LISTEN = "event:listen";

struct Capability {
    std::string identifier;
    std::vector<WindowPattern> windows;
    bool local_pages_only = true;
    std::vector<std::string> permissions;
};

struct PermissionGrant {
    std::string operation;
    WindowPattern window;
    bool local_pages_only = true;
};

// A capability set in resolved form: one grant per operation and window pattern.
struct ResolvedPermissions {
    std::vector<PermissionGrant> grants;

    static ResolvedPermissions resolve(const std::vector<Capability>& capabilities);

    // A built-in operation, from a page at `url` in the window `label`.
    bool allows(std::string_view operation, std::string_view label, std::string_view url) const;

    // The application's own commands: open to its own pages in any window that some
    // grant covers, closed to every other origin and window.
    bool allows_commands(std::string_view label, std::string_view url) const;
};

} // namespace kalvo
