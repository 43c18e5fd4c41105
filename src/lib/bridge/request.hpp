#pragma once
// One bridge request as the single read gives it, its route, and the reply bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

inline constexpr std::size_t REQUEST_BUFFER_SIZE = 2048;
inline constexpr std::string_view DEFAULT_BLOCK_LABEL = "extension-block";

struct BridgeRequest {
    std::string method;  // first word of the first line
    std::string path;    // second word, query included
    // Values of every complete header line read with these names.
    std::vector<std::string> origins;
    std::vector<std::string> hosts;
    std::vector<std::string> fetch_sites;  // Sec-Fetch-Site
    std::vector<std::string> fetch_modes;  // Sec-Fetch-Mode
    // The empty line that ends the header section was among the bytes read, so every
    // header of the request is known.
    bool head_complete = false;
};

// The request in the bytes of the one read, decoded as UTF-8 with U+FFFD for invalid
// sequences. Nothing when no reply is due: no text, or a first line of fewer than two
// words (split at Unicode White_Space).
std::optional<BridgeRequest> parse_request(std::string_view bytes);

enum class BridgeRoute { preflight, block, status, not_found, forbidden };

// The route of a request: "OPTIONS", then paths beginning with "/block" and "/status",
// else not found. Requests from web pages and requests naming another host are
// forbidden, and so are "/block" and "/status" requests whose headers were not all read.
// `port` is the listener's own port, the one a Host header must name.
BridgeRoute route_request(const BridgeRequest& request, std::uint16_t port);

// Whether a request may come from its sender: an Origin, when present, is a browser
// extension's; a Host, when present, is this listener's loopback address; and a request
// without an Origin is not a web page's image, link or other no-cors request, which
// browsers send without one.
bool sender_allowed(const BridgeRequest& request, std::uint16_t port);

// The label a "/block" path reports: the value after the first "pattern=" up to the next
// "&", with "%2F", "%3A" and "%20" decoded in that order; "extension-block" without one.
std::string block_label(std::string_view path);

// {"status":"blocked","pattern":<label>,"block_count":<count>}
std::string block_body(std::string_view label, std::uint32_t block_count);

inline constexpr std::string_view STATUS_OK = "HTTP/1.1 200 OK";
inline constexpr std::string_view STATUS_NOT_FOUND = "HTTP/1.1 404 NOT FOUND";
inline constexpr std::string_view STATUS_FORBIDDEN = "HTTP/1.1 403 FORBIDDEN";
inline constexpr std::string_view NOT_FOUND_BODY = R"({"error":"not found"})";
inline constexpr std::string_view FORBIDDEN_BODY = R"({"error":"forbidden"})";

// The whole reply: status line, the fixed JSON and CORS headers, the length, the body.
std::string http_reply(std::string_view status_line, std::string_view body);

} // namespace kalvo
