/*
 * Pins down the bridge's request handling case by case: how a pattern label is cut from the path
 * and turned into a JSON body, how the first line and headers are parsed from raw bytes, when the
 * header section has ended, which route a parsed request gets, and the exact bytes of a reply. The
 * routing cases run each head through parse_request first, so they also depend on the parser's
 * rules. The parser cases tie their expected values to REQUEST_BUFFER_SIZE and REQUEST_HEAD_LIMIT,
 * while the reply cases check fixed byte counts.
 */
#include "bridge/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kalvo {
namespace {

// The label starts after the first "pattern=" anywhere in the path, even inside "xpattern=" or
// with no '?', and runs to the next '&'. With no such key the label is "extension-block". Only the
// upper-case codes %2F, %3A and %20 are decoded, so "%2f", "%2B", "%41" and "+" stay as they are.
TEST(BlockLabel, FollowsTheFirstPatternKeyUpToTheNextAmpersand) {
    struct Case {
        std::string path;
        std::string label;
    } cases[] = {
        {"/block", "extension-block"},
        {"/blockers?site=x", "extension-block"},
        {"/block?pattern=", ""},
        {"/block?pattern=&pattern=second", ""},
        {"/block?pattern=youtube.com%2Fshorts%3A%20x&from=tab", "youtube.com/shorts: x"},
        {"/block?pattern=a%2fb%3a%2B+c%41", "a%2fb%3a%2B+c%41"},
        {"/block?xpattern=first&pattern=second", "first"},
        {"/blockpattern=no-query", "no-query"},
        {"/block?pattern=%2%3AF", "%2:F"},  // codes are replaced in order, not re-scanned
        {"/block?pattern=a\"b\\c", "a\"b\\c"},
    };
    // The path is streamed on failure so the failing case can be told apart from the others in the
    // table.
    for (const auto& c : cases) EXPECT_EQ(block_label(c.path), c.label) << c.path;
}

TEST(BlockBody, EscapesTheLabelAsJson) {
    EXPECT_EQ(block_body("extension-block", 42), R"({"status":"blocked","pattern":"extension-block","block_count":42})");
    // 65 bytes: 20 for the status member and its comma, 28 for the pattern member and its comma,
    // and 17 for the count member and the closing brace. The reply test below builds on this size.
    EXPECT_EQ(block_body("extension-block", 42).size(), 65u);
    EXPECT_EQ(block_body("a\"b\\c\x01", 0), R"({"status":"blocked","pattern":"a\"b\\c\u0001","block_count":0})");
    EXPECT_EQ(block_body("r\xC3\xA9\xE2\x82\xAC", 7), "{\"status\":\"blocked\",\"pattern\":\"r\xC3\xA9\xE2\x82\xAC\",\"block_count\":7}");
}

// Words are split on ASCII blanks and on Unicode spaces such as U+00A0 and U+3000. Leading blanks
// are skipped and anything after the second word is dropped. A first line with no line end still
// counts, and invalid sequences such as a lone 0xFF or the cut-off E2 82 become U+FFFD (EF BF BD).
TEST(ParseRequest, TakesTheFirstTwoWordsOfTheFirstLine) {
    struct Case {
        std::string bytes;
        std::string method;
        std::string path;
    } cases[] = {
        {"GET /status HTTP/1.1\r\n\r\n", "GET", "/status"},
        {"GET /status HTTP/1.1\n\n", "GET", "/status"},
        {"POST\t/block?pattern=x  extra words\r\n", "POST", "/block?pattern=x"},
        {"  \t GET   /status", "GET", "/status"},
        {"GET\xC2\xA0/a\xE3\x80\x80/b", "GET", "/a"},  // no-break space and ideographic space
        {"GET /sta", "GET", "/sta"},
        {"GET /\xFFx\xE2\x82 HTTP/1.1\r\n", "GET", "/\xEF\xBF\xBDx\xEF\xBF\xBD"},  // invalid bytes
    };
    for (const auto& c : cases) {
        const auto request = parse_request(c.bytes);
        ASSERT_TRUE(request.has_value()) << c.bytes;
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->path, c.path);
    }
}

// The first line alone must hold both words: "GET\r\n/status" has one word there, and "\n GET
// /status" starts with an empty line, so both give nothing.
TEST(ParseRequest, GivesNothingWithoutTwoWords) {
    for (std::string bytes : {"", "GET", "GET\r\n/status HTTP/1.1\r\n", "\r\n", "   \t\r\n\r\n", "\n GET /status"}) {
        EXPECT_FALSE(parse_request(bytes).has_value()) << bytes;
    }
}

// Header names match in any case and values lose their surrounding blanks. "X: y" adds to neither
// list, and the "Origin: body" after the empty line is not read as a header.
TEST(ParseRequest, ReadsTheHeadersOfTheWholeSection) {
    const auto request = parse_request(
        "GET /status HTTP/1.1\r\nhost:  localhost:3003 \r\nORIGIN:\thttps://example.com\r\nX: y\r\n\r\nOrigin: body");
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(request->head_complete);
    EXPECT_EQ(request->hosts, std::vector<std::string>{"localhost:3003"});
    EXPECT_EQ(request->origins, std::vector<std::string>{"https://example.com"});

    // Headers far past the first 2048 bytes count; the first line still comes from them.
    const std::string cookies = "Cookie: " + std::string(8000, 'c') + "\r\n";
    // "GET /status?" is 12 bytes, so the expected path, together with the method and its space,
    // fills exactly the first REQUEST_BUFFER_SIZE bytes. The Origin and Sec-Purpose lines after
    // the 8000-byte cookie are still read.
    const auto long_head = parse_request("GET /status?" + std::string(3000, 'q') + " HTTP/1.1\r\n" + cookies +
                                         "Sec-Purpose: prefetch\r\nOrigin: https://example.com\r\n\r\n");
    ASSERT_TRUE(long_head.has_value());
    EXPECT_EQ(long_head->path, "/status?" + std::string(REQUEST_BUFFER_SIZE - 12, 'q'));
    EXPECT_TRUE(long_head->head_complete);
    EXPECT_EQ(long_head->origins, std::vector<std::string>{"https://example.com"});
    EXPECT_EQ(long_head->purposes, std::vector<std::string>{"prefetch"});

    // A peer that stopped sending: its last line, even without a line feed, is a header.
    const auto quiet = parse_request("GET /status HTTP/1.1\r\nHost: 127.0.0.1:3003\r\nOrigin: https://exa");
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->head_complete);
    EXPECT_EQ(quiet->origins, std::vector<std::string>{"https://exa"});

    // Bytes cut at the size bound: the cut line is not a header, and the head is incomplete.
    std::string cut = "GET /status HTTP/1.1\r\n" + cookies;
    cut += "Origin: https://" + std::string(REQUEST_HEAD_LIMIT - cut.size() - 16, 'e');
    ASSERT_EQ(cut.size(), REQUEST_HEAD_LIMIT);
    const auto at_bound = parse_request(cut);
    ASSERT_TRUE(at_bound.has_value());
    // Input that reaches the bound counts as cut off, so its last line is dropped even though it
    // looks well formed. The quiet case above differs only in being shorter than the bound.
    EXPECT_FALSE(at_bound->head_complete);
    EXPECT_TRUE(at_bound->origins.empty());
}

// The head ends at the first empty line, written as "\r\n" or "\n"; a lone "\r" after the last
// line feed is not enough yet.
TEST(HeadEnded, FindsTheEmptyLine) {
    struct Case {
        std::string bytes;
        bool ended;
    } cases[] = {
        {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET /status HTTP/1.1\n\n", true},
        {"GET /status HTTP/1.1\r\n\nbody", true},
        {"\r\nGET /status", true},  // an empty first line: no reply is due, nothing to wait for
        {"\n", true},
        {"GET /status HTTP/1.1\r\nHost: x\r\n", false},
        {"GET /status HTTP/1.1\r\n\r", false},
        {"GET /status", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(head_ended(c.bytes), c.ended) << c.bytes;

    // Looked at piece by piece as the bytes arrive, with the empty line split between pieces.
    const std::string head = "GET / HTTP/1.1\r\nA: b\r\n\r\n";
    // The second argument marks where the new bytes begin. For every split, including those inside
    // the closing "\r\n\r\n", the empty line must still be found, so the search cannot look only
    // at the bytes after the split.
    for (std::size_t split = 1; split < head.size(); ++split) {
        EXPECT_FALSE(head_ended(head.substr(0, split))) << split;
        EXPECT_TRUE(head_ended(head, split)) << split;
    }
}

TEST(RouteRequest, RefusesWebPagesAndForeignHosts) {
    struct Case {
        std::string head;
        BridgeRoute route;
    } cases[] = {
        {"GET /status HTTP/1.1\r\n\r\n", BridgeRoute::status},
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:3003\r\n\r\n", BridgeRoute::status},
        {"GET /status HTTP/1.1\r\nHost: LocalHost:3003\r\n\r\n", BridgeRoute::status},
        {"POST /block HTTP/1.1\r\nOrigin: chrome-extension://abcdef\r\n\r\n", BridgeRoute::block},
        {"POST /block HTTP/1.1\r\nOrigin: moz-extension://1234-5678\r\n\r\n", BridgeRoute::block},
        {"POST /block HTTP/1.1\r\nOrigin: safari-web-extension://x\r\n\r\n", BridgeRoute::block},
        {"OPTIONS /block HTTP/1.1\r\nOrigin: chrome-extension://abcdef\r\n\r\n", BridgeRoute::preflight},
        {"GET /status HTTP/1.1\r\nOrigin: http://localhost:8080\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nOrigin: null\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nOrigin: Chrome-Extension://abc\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nOrigin: chrome-extension://a\r\nOrigin: https://x\r\n\r\n", BridgeRoute::forbidden},
        {"OPTIONS /status HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n", BridgeRoute::forbidden},
        {"GET / HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nHost: evil.example:3003\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:3004\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", BridgeRoute::forbidden},
        // Without an Origin: a page's image or link is refused; an extension's fetch and a
        // plain tool are served.
        {"GET /block HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n\r\n", BridgeRoute::forbidden},
        {"GET /block HTTP/1.1\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n", BridgeRoute::status},
        {"POST /block HTTP/1.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: no-cors\r\n\r\n", BridgeRoute::block},
        {"POST /block HTTP/1.1\r\nOrigin: chrome-extension://a\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n\r\n", BridgeRoute::block},
        {"GET /status HTTP/1.1\r\nOrigin: moz-extension://a\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n\r\n", BridgeRoute::status},
        // Speculative loads and navigations, which any page can cause, never reach the state.
        {"GET /block?pattern=x HTTP/1.1\r\nSec-Purpose: prefetch\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\nReferer: https://example.com/\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nSec-Purpose: prefetch;prerender\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: same-site\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nsec-purpose: prefetch\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nSec-Fetch-Mode: nested-navigate\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nOrigin: chrome-extension://a\r\nSec-Fetch-Mode: navigate\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nOrigin: chrome-extension://a\r\nSec-Purpose: prefetch\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n\r\n", BridgeRoute::forbidden},
        {"GET /status HTTP/1.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Site: same-site\r\n\r\n", BridgeRoute::forbidden},
        // Those marks alone do not turn the harmless routes away.
        {"OPTIONS /block HTTP/1.1\r\nSec-Purpose: prefetch\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\n\r\n", BridgeRoute::preflight},
        {"GET /favicon.ico HTTP/1.1\r\nSec-Purpose: prefetch\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\n\r\n", BridgeRoute::not_found},
        // The peer's bytes end before the empty line: what it sent is the whole request.
        {"GET /status HTTP/1.1\r\n", BridgeRoute::status},
        {"GET /block", BridgeRoute::block},
        {"GET /status HTTP/1.1\r\nSec-Purpose: prefetch", BridgeRoute::forbidden},
        {"GET /sta", BridgeRoute::not_found},
        {"OPTIONS /status", BridgeRoute::preflight},
        {"options /status HTTP/1.1\r\n\r\n", BridgeRoute::status},
        {"GET /STATUS HTTP/1.1\r\n\r\n", BridgeRoute::not_found},
    };
    // A head the parser turned away would fail this assertion instead of yielding a route.
    for (const auto& c : cases) {
        const auto request = parse_request(c.head);
        ASSERT_TRUE(request.has_value()) << c.head;
        EXPECT_EQ(route_request(*request, 3003), c.route) << c.head;
    }
}

// The six header lines are fixed; only the status line and the Content-Length digits vary. 196 is
// 195 plus the one digit "0". The block reply is 262 = 195 + 2 + 65. The not-found reply is 225 =
// 202 + 2 + 21, so its status line is seven bytes longer than the 200 one.
TEST(HttpReply, HasTheFixedHeadersAndLengths) {
    const std::string preflight = http_reply(STATUS_OK, "");
    EXPECT_EQ(preflight,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/json\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
    EXPECT_EQ(preflight.size(), 196u);
    EXPECT_EQ(NOT_FOUND_BODY.size(), 21u);
    EXPECT_EQ(http_reply(STATUS_NOT_FOUND, NOT_FOUND_BODY).size(), 225u);
    EXPECT_EQ(http_reply(STATUS_OK, block_body("extension-block", 42)).size(), 262u);
}

} // namespace
} // namespace kalvo
