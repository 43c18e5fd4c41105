#include "bridge/request.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "core/json.hpp"

namespace kalvo {

namespace {

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto* units = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(units, i, length, c);
        if (c == 0xFFFD) {
            text += "\xEF\xBF\xBD";
        } else {
            text.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return text;
}

// Words of valid UTF-8 text separated by characters with the White_Space property.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    const auto* units = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    std::int32_t word_start = -1;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(units, i, length, c);
        if (u_isUWhiteSpace(c)) {
            if (word_start >= 0) words.push_back(text.substr(word_start, start - word_start));
            word_start = -1;
        } else if (word_start < 0) {
            word_start = start;
        }
    }
    if (word_start >= 0) words.push_back(text.substr(word_start));
    return words;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string_view without_final_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Reads the header lines after the first line, up to the empty line that ends them. A
// last line without its line feed is the peer's last unless the bytes were cut at the
// size bound; a cut line is not taken as a header.
void read_headers(std::string_view rest, bool cut, BridgeRequest& request) {
    auto take = [&request](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view name = line.substr(0, colon);
        const std::string value(trim_blanks(line.substr(colon + 1)));
        if (equals_ignoring_ascii_case(name, "origin")) request.origins.push_back(value);
        if (equals_ignoring_ascii_case(name, "host")) request.hosts.push_back(value);
        if (equals_ignoring_ascii_case(name, "sec-fetch-site")) request.fetch_sites.push_back(value);
        if (equals_ignoring_ascii_case(name, "sec-fetch-mode")) request.fetch_modes.push_back(value);
        if (equals_ignoring_ascii_case(name, "sec-purpose")) request.purposes.push_back(value);
    };
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        const std::string_view line = without_final_cr(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (line.empty()) {
            request.head_complete = true;
            return;
        }
        take(line);
    }
    if (cut) return;
    if (!rest.empty()) take(without_final_cr(rest));
    request.head_complete = true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The origins of browser extensions; a web page's origin is http(s), file or "null".
constexpr std::array<std::string_view, 3> EXTENSION_ORIGIN_PREFIXES = {
    "chrome-extension://",
    "moz-extension://",
    "safari-web-extension://",
};

} // namespace

bool head_ended(std::string_view bytes, std::size_t from) {
    // Each line feed looks back for the one before it, so new ones alone need a look.
    for (auto at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        std::size_t before = at;
        if (before > 0 && bytes[before - 1] == '\r') --before;
        if (before == 0 || bytes[before - 1] == '\n') return true;
    }
    return false;
}

std::optional<BridgeRequest> parse_request(std::string_view bytes) {
    const std::string text = decode_utf8_lossy(bytes.substr(0, REQUEST_BUFFER_SIZE));
    if (text.empty()) return std::nullopt;

    const auto line_end = text.find('\n');
    const std::string_view all(text);
    const std::string_view first_line =
        line_end == std::string::npos ? all : without_final_cr(all.substr(0, line_end));
    const auto words = split_words(first_line);
    if (words.size() < 2) return std::nullopt;

    BridgeRequest request;
    request.method = words[0];
    request.path = words[1];
    // Line feeds are never part of a longer UTF-8 sequence, so the first one is at the same
    // place in the raw bytes. The headers are ASCII: they are read from the raw bytes.
    const bool cut = bytes.size() >= REQUEST_HEAD_LIMIT;
    const auto raw_line_end = bytes.find('\n');
    if (raw_line_end == std::string_view::npos) {
        request.head_complete = !cut;
    } else {
        read_headers(bytes.substr(raw_line_end + 1), cut, request);
    }
    return request;
}

bool sender_allowed(const BridgeRequest& request, std::uint16_t port) {
    for (const auto& origin : request.origins) {
        bool extension = false;
        for (auto prefix : EXTENSION_ORIGIN_PREFIXES) extension = extension || starts_with(origin, prefix);
        if (!extension) return false;
    }
    // An extension's fetch is a CORS request. A page's image, link or no-cors fetch comes
    // without an Origin, but the browser still says it was started by another site.
    if (request.origins.empty()) {
        bool not_cors = false;
        bool from_a_site = false;
        for (const auto& mode : request.fetch_modes) not_cors = not_cors || mode != "cors";
        for (const auto& site : request.fetch_sites) from_a_site = from_a_site || site != "none";
        if (not_cors && from_a_site) return false;
    }
    // A page that renamed its own host to 127.0.0.1 (DNS rebinding) still names its host here.
    const std::string port_text = ":" + std::to_string(port);
    for (const auto& host : request.hosts) {
        if (!equals_ignoring_ascii_case(host, "127.0.0.1" + port_text) &&
            !equals_ignoring_ascii_case(host, "localhost" + port_text)) {
            return false;
        }
    }
    return true;
}

bool state_request_allowed(const BridgeRequest& request) {
    // Speculation rules let any page have the browser prefetch or prerender an address:
    // such loads come as navigations without an Origin, marked by Sec-Purpose.
    if (!request.purposes.empty()) return false;
    for (const auto& mode : request.fetch_modes) {
        if (mode == "navigate" || mode == "nested-navigate") return false;
    }
    // An extension's background fetch is "none" (with host permission) or carries its
    // Origin; anything else a browser marks as started from a site is a page's.
    bool extension = false;
    for (const auto& origin : request.origins) {
        for (auto prefix : EXTENSION_ORIGIN_PREFIXES) extension = extension || starts_with(origin, prefix);
    }
    if (!extension) {
        for (const auto& site : request.fetch_sites) {
            if (site != "none") return false;
        }
    }
    return true;
}

BridgeRoute route_request(const BridgeRequest& request, std::uint16_t port) {
    if (!sender_allowed(request, port)) return BridgeRoute::forbidden;
    if (request.method == "OPTIONS") return BridgeRoute::preflight;
    BridgeRoute route = BridgeRoute::not_found;
    if (starts_with(request.path, "/block")) {
        route = BridgeRoute::block;
    } else if (starts_with(request.path, "/status")) {
        route = BridgeRoute::status;
    }
    if (route == BridgeRoute::not_found) return route;
    // A request cut at the size bound may have had its Origin beyond the bytes read.
    if (!request.head_complete || !state_request_allowed(request)) return BridgeRoute::forbidden;
    return route;
}

std::string block_label(std::string_view path) {
    constexpr std::string_view key = "pattern=";
    const auto at = path.find(key);
    if (at == std::string_view::npos) return std::string(DEFAULT_BLOCK_LABEL);
    std::string_view value = path.substr(at + key.size());
    value = value.substr(0, value.find('&'));
    std::string label(value);
    replace_all(label, "%2F", "/");
    replace_all(label, "%3A", ":");
    replace_all(label, "%20", " ");
    return label;
}

std::string block_body(std::string_view label, std::uint32_t block_count) {
    std::string body = R"({"status":"blocked","pattern":)";
    append_json_string(body, label);
    body += R"(,"block_count":)";
    body += std::to_string(block_count);
    body += '}';
    return body;
}

std::string http_reply(std::string_view status_line, std::string_view body) {
    std::string reply;
    reply.reserve(192 + body.size());
    reply += status_line;
    reply +=
        "\r\nContent-Type: application/json"
        "\r\nAccess-Control-Allow-Origin: *"
        "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
        "\r\nAccess-Control-Allow-Headers: Content-Type"
        "\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\n\r\n";
    reply += body;
    return reply;
}

} // namespace kalvo
