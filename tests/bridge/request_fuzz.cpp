// Fuzz target for the request parsing, routing and reply building of the bridge.
//
// Built as it stands, main() runs a fixed count of inputs mutated from a few real
// requests with a fixed seed (ctest runs it so). With libFuzzer instead, from the
// source folder after a dev build (one command line):
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address -DKALVO_LIBFUZZER -Isrc/lib
//     tests/bridge/request_fuzz.cpp src/lib/bridge/request.cpp
//     build/dev/src/lib/core/libkalvo_core.a -licuuc -o build/request_fuzzer

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "bridge/request.hpp"
#include "core/utf.hpp"

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

bool has_white_space_ascii(std::string_view word) {
    return word.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

constexpr std::uint16_t PORT = 3003;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bridge never reads more than the bound of a header section.
    const std::string_view bytes(reinterpret_cast<const char*>(data), std::min(size, kalvo::REQUEST_HEAD_LIMIT));
    const auto request = kalvo::parse_request(bytes);
    if (!request) return 0;

    check(!request->method.empty() && !request->path.empty(), "two non-empty words");
    check(!has_white_space_ascii(request->method) && !has_white_space_ascii(request->path), "words hold no blank");
    check(kalvo::is_valid_utf8(request->method) && kalvo::is_valid_utf8(request->path), "words are UTF-8");

    const auto route = kalvo::route_request(*request, PORT);
    if (route == kalvo::BridgeRoute::block || route == kalvo::BridgeRoute::status) {
        check(request->head_complete, "state routes need the whole head");
        check(kalvo::sender_allowed(*request, PORT), "state routes need an allowed sender");
        check(kalvo::state_request_allowed(*request), "state routes are no page's doing");
        check(request->purposes.empty(), "no speculative load reaches the state");
    }
    // Method and path come from the first bytes alone.
    check(request->method.size() + request->path.size() <= kalvo::REQUEST_BUFFER_SIZE * 3, "words from the first bytes");

    const std::string label = kalvo::block_label(request->path);
    check(kalvo::is_valid_utf8(label), "label is UTF-8");
    check(label.size() <= request->path.size() || label == kalvo::DEFAULT_BLOCK_LABEL, "label within the path");
    const std::string body = kalvo::block_body(label, 4294967295u);
    check(kalvo::is_valid_utf8(body), "body is UTF-8");
    check(body.find_first_of("\r\n\t") == std::string::npos, "body has no raw control characters");

    const std::string reply = kalvo::http_reply(kalvo::STATUS_OK, body);
    // 195 bytes of status line and headers around the length's digits, then the body.
    check(reply.size() == 195 + std::to_string(body.size()).size() + body.size(), "reply length");
    return 0;
}

#ifndef KALVO_LIBFUZZER
int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    const std::array<std::string_view, 8> seeds = {
        "GET /status HTTP/1.1\r\nHost: 127.0.0.1:3003\r\nOrigin: chrome-extension://abc\r\n\r\n",
        "POST /block?pattern=youtube.com%2Fshorts%3A%20x&tab=1 HTTP/1.1\r\nHost: localhost:3003\r\n\r\n",
        "OPTIONS /block HTTP/1.1\r\nOrigin: https://example.com\r\nSec-Fetch-Mode: cors\r\n\r\n",
        "GET /block HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n\r\n",
        "GET\t/blockpattern=\"\\\xC3\xA9\xFF&x\n\n",
        "GET /sta",
        "GET /block?pattern=x HTTP/1.1\r\nSec-Purpose: prefetch\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\n\r\n",
        "POST /block HTTP/1.1\r\nOrigin: chrome-extension://a\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n\r\n",
    };
    const std::array<std::string_view, 18> pieces = {
        "\r\n", "\n", " ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xFF", "\xE2\x82", "pattern=", "%2F", "%3A", "&",
        "Origin: ", "\r\n\r\n", "Sec-Purpose: prefetch\r\n", "Sec-Fetch-Mode: navigate\r\n", "Sec-Fetch-Site: none\r\n",
        "\r\nSec-Fetch-Site: same-site",
    };

    std::mt19937 random(20260101);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (long i = 0; i < count; ++i) {
        std::string input(seeds[pick(seeds.size())]);
        for (std::size_t edits = 1 + pick(8); edits > 0; --edits) {
            const std::size_t at = input.empty() ? 0 : pick(input.size() + 1);
            switch (pick(4)) {
            case 0:
                input.insert(at, pieces[pick(pieces.size())]);
                break;
            case 1:
                if (at < input.size()) input[at] = static_cast<char>(pick(256));
                break;
            case 2:
                input.erase(at, pick(16));
                break;
            default:
                if (pick(16) == 0) {
                    input.insert(at, 2100, 'a');  // past the first bytes now and then
                } else if (pick(64) == 0) {
                    input.insert(at, kalvo::REQUEST_HEAD_LIMIT, 'c');  // past the whole bound
                } else {
                    input.insert(at, 1, static_cast<char>(pick(256)));
                }
                break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    std::printf("%ld inputs, no fault\n", count);
    return 0;
}
#endif
