// The application's own origin on Windows, where WebView2 serves the page on a plain http
// origin of ours: which pages the capability lets use the bridges, and the request paths.

#include <gtest/gtest.h>

#include "app/packaged_context.hpp"
#include "shell/assets.hpp"
#include "shell/capability.hpp"
#include "shell/page_bridge.hpp"

namespace kalvo {
namespace {

TEST(WindowsOrigin, IsPlainHttpOnAHostOfOurOwn) {
    // app_url joins the origin and the page with one slash.
    EXPECT_EQ(APP_ORIGIN, "http://kalvo.localhost");
    EXPECT_EQ(app_url("index.html"), "http://kalvo.localhost/index.html");
}

TEST(WindowsOrigin, OnlyOurOwnPagesInWindowMainGetTheBridges) {
    // Built from empty assets, so only the default permissions apply.
    const ResolvedPermissions& permissions = build_context({}).permissions;
    struct Case {
        const char* label;
        const char* url;
        bool allowed;
    };
    // Each refused case changes one part of the allowed URL: the window label, the scheme, the
    // host, a port, user info, or a subdomain. Non-http pages and the empty string are refused as
    // well.
    const Case cases[] = {
        {"main", "http://kalvo.localhost/index.html", true},
        {"main", "http://kalvo.localhost/", true},
        {"main", "http://kalvo.localhost", true},
        {"main", "http://kalvo.localhost/assets/x.png?y#z", true},
        {"other", "http://kalvo.localhost/index.html", false},
        {"main", "https://kalvo.localhost/index.html", false},
        {"main", "http://kalvo.localhost.evil/index.html", false},
        {"main", "http://kalvo.localhost:8080/index.html", false},
        {"main", "http://kalvo.localhost@evil/index.html", false},
        {"main", "http://evil.kalvo.localhost/index.html", false},
        {"main", "http://localhost/index.html", false},
        {"main", "kalvo://localhost/index.html", false},
        {"main", "http://127.0.0.1:3003/", false},
        {"main", "about:blank", false},
        {"main", "", false},
    };
    // Commands and event listening are checked against the same expectation, so the two checks
    // must agree on every case.
    for (const Case& c : cases) {
        EXPECT_EQ(permissions.allows_commands(c.label, c.url), c.allowed) << c.label << " " << c.url;
        EXPECT_EQ(permissions.allows(OP_EVENT_LISTEN, c.label, c.url), c.allowed) << c.label << " " << c.url;
    }
}

TEST(WindowsOrigin, TheInjectedScriptChecksThisOriginAndFindsWebView2sChannel) {
    const std::string script = page_bridge_script();
    // The origin must appear as a quoted string literal in the script.
    EXPECT_NE(script.find("\"http://kalvo.localhost\""), std::string::npos);
    EXPECT_NE(script.find("window.chrome.webview"), std::string::npos);
}

TEST(WindowsOrigin, RequestPathsOfOurUrls) {
    // request_path_of drops the query and fragment, keeps percent escapes as written, and gives ""
    // for a URL with no path.
    EXPECT_EQ(request_path_of("http://kalvo.localhost/index.html"), "/index.html");
    EXPECT_EQ(request_path_of("http://kalvo.localhost/assets/index--NByBLl8.js?v=1#x"), "/assets/index--NByBLl8.js");
    EXPECT_EQ(request_path_of("http://kalvo.localhost"), "");
    EXPECT_EQ(request_path_of("http://kalvo.localhost/a%20b/"), "/a%20b/");
}

} // namespace
} // namespace kalvo
