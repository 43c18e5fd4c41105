/*
 * Serves the embedded front end. request_path_of cuts a URL down to its path, and serve_asset
 * turns that path into a key and tries a fixed series of candidate keys. For each candidate,
 * lookup_asset binary-searches the sorted table and decompresses the brotli stream into a new
 * buffer. content_type_for then names the type from the suffix of the key that answered. No state
 * is kept between calls, so each lookup decompresses again.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace kalvo {

std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssets& assets, std::string_view key) {
    const auto entries = assets.entries;
    // The search is only correct because entries are sorted in byte order, which is the order
    // string_view's < uses.
    const auto found = std::lower_bound(entries.begin(), entries.end(), key,
                                        [](const EmbeddedAsset& entry, std::string_view k) { return entry.key < k; });
    if (found == entries.end() || found->key != key) return std::nullopt;

    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    std::size_t available_in = found->brotli.size();
    const std::uint8_t* next_in = found->brotli.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Decodes in 64 KiB chunks. Each pass appends the span from chunk.data() to next_out, and the
    // loop repeats only while the decoder asks for more output room. NEEDS_MORE_INPUT or ERROR
    // ends the loop, and the check below turns either into nothing.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), chunk.data(), next_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    // A stream that stops short or carries bytes after its end is not the entry.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two characters after it: "a%41" becomes "aA", but "a%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    // The page's own kinds first; the rest are what a front-end build may also emit.
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},       {".js", "text/javascript"},  {".css", "text/css"},
        {".png", "image/png"},        {".mjs", "text/javascript"}, {".svg", "image/svg+xml"},
        {".json", "application/json"}, {".woff2", "font/woff2"},    {".woff", "font/woff"},
        {".ico", "image/x-icon"},
    };
    // The first suffix that matches wins, and matching is case-sensitive. "x.mjs" already matches
    // ".js", which gives the same type, while "A.PNG" falls through to octet-stream.
    for (const auto& [extension, type] : types)
        if (ends_with(key, extension)) return type;
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path) {
    std::string_view path = request_path;
    // Example: "/docs/" becomes "/docs", so the candidates are "/docs", "/docs.html",
    // "/docs/index.html" and "/index.html". "/" becomes empty, which is then taken as
    // "/index.html".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (decoded.empty()) decoded = "index.html";
    std::string key = "/";
    // decoded is non-empty here, so front() is defined. "a.js" and "/a.js" both give the key
    // "/a.js".
    key += std::string_view(decoded).substr(decoded.front() == '/' ? 1 : 0);

    // candidate is a copy so that it can be moved into the result. The final "/index.html" makes
    // any unknown path load the main page.
    for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (auto bytes = lookup_asset(assets, candidate)) {
            const std::string_view type = content_type_for(candidate);
            return ServedAsset{std::move(candidate), std::move(*bytes), type};
        }
    }
    return std::nullopt;
}

std::string request_path_of(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
        const auto path_start = rest.find('/');
        rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        rest.remove_prefix(colon + 1);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

} // namespace kalvo
