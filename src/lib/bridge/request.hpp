#pragma once
// One bridge request as the single read gives it, its route, and the reply bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

// The first line, and so the route and the label, come from this many bytes.
inline constexpr std::size_t REQUEST_BUFFER_SIZE = 2048;
// A header section is read up to this size, far above what browsers send even with many
// cookies for 127.0.0.1 (they ignore the port, so every local web app adds its own).
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 16 * 1024;
inline constexpr std::string_view DEFAULT_BLOCK_LABEL = "extension-block";

struct BridgeRequest {
    std::string method;  // first word of the first line
    std::string path;    // second word, query included
    // Values of every complete header line read with these names.
    std::vector<std::string> origins;
    std::vector<std::string> hosts;
    std::vector<std::string> fetch_sites;  // Sec-Fetch-Site
    std::vector<std::string> fetch_modes;  // Sec-Fetch-Mode
    std::vector<std::string> purposes;     // Sec-Purpose
    // Every header of the request is known: the header section ended, or the peer stopped
    // sending before REQUEST_HEAD_LIMIT bytes.
    bool head_complete = false;
};

// Whether the bytes received so far hold the end of a header section (an empty line),
// or an empty first line. `from` is how many of them were looked at before.
bool head_ended(std::string_view bytes, std::size_t from = 0);

// The request in the bytes received, which are all the peer sent unless they fill
// REQUEST_HEAD_LIMIT. Method and path come from the first REQUEST_BUFFER_SIZE bytes,
// decoded as UTF-8 with U+FFFD for invalid sequences; the headers from the whole section.
// Nothing when no reply is due: no text, or a first line of fewer than two words (split
// at Unicode White_Space).
std::optional<BridgeRequest> parse_request(std::string_view bytes);

enum class BridgeRoute { preflight, block, status, not_found, forbidden };

// The route of a request: "OPTIONS", then paths beginning with "/block" and "/status",
// else not found. Requests from web pages and requests naming another host are
// forbidden, and so are "/block" and "/status" requests whose headers were not all read
// or that a page may have caused (state_request_allowed).
// `port` is the listener's own port, the one a Host header must name.
BridgeRoute route_request(const BridgeRequest& request, std::uint16_t port);

// Whether a request may come from its sender: an Origin, when present, is a browser
// extension's; a Host, when present, is this listener's loopback address; and a request
// without an Origin is not a web page's image, link or other no-cors request, which
// browsers send without one.
bool sender_allowed(const BridgeRequest& request, std::uint16_t port);

// Whether a "/block" or "/status" request may change the state: it is no speculative
// load (Sec-Purpose), no navigation, and, unless an extension's Origin comes with it, was
// not started from a web site (Sec-Fetch-Site other than "none"). Clients that send no
// Sec-Fetch-* headers at all, such as local tools, pass.
bool state_request_allowed(const BridgeRequest& request);

// The label a "/block" path reports: the value after the first "pattern=" up to the next
// "&", with "%2F", "%3A" and "%20" decoded in that order; "extension-block" without one.
std::string block_label(std::string_view path);

// {"status":"blocked","pattern":<label>,"block_count":<count>}
std::string block_body(std::string_view label, std::uint32_t block_count);

inline constexpr std::string_view STATUS_OK = "HTTP/1.1 200 OK";
inline constexpr std::string_view STATUS_NOT_FOUND = "HTTP/1.1 404 NOT FOUND";
inline constexpr std::string_view STATUS_FORBIDDEN = "HTTP/1.1 403 FORBIDDEN";
inline constexpr std::string_view STATUS_UNAVAILABLE = "HTTP/1.1 503 SERVICE UNAVAILABLE";
inline constexpr std::string_view NOT_FOUND_BODY = R"({"error":"not found"})";
inline constexpr std::string_view FORBIDDEN_BODY = R"({"error":"forbidden"})";
inline constexpr std::string_view UNAVAILABLE_BODY = R"({"error":"busy"})";

// The whole reply: status line, the fixed JSON and CORS headers, the length, the body.
std::string http_reply(std::string_view status_line, std::string_view body);

} // namespace kalvo
