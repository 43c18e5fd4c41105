#pragma once
// The front end compiled into the program: one raw brotli stream per file, keyed by its
// absolute path inside the application's own origin ("/index.html", "/assets/...").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

struct EmbeddedAsset {
    std::string_view key;
    std::span<const std::uint8_t> brotli;
};

// Entries sorted by key (byte order); generated at build time by tools/embed_assets.
struct EmbeddedAssets {
    std::span<const EmbeddedAsset> entries;
};

// The program's front end (the generated table).
extern const EmbeddedAssets EMBEDDED_ASSETS;

// The entry's bytes, decompressed into a new buffer, or nothing when no entry has this key
// (or its stream does not decode).
std::optional<std::vector<std::uint8_t>> lookup_asset(const EmbeddedAssets& assets, std::string_view key);

// Decodes %XX escapes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The content type served for a key, by its extension.
std::string_view content_type_for(std::string_view key);

struct ServedAsset {
    std::string key;  // the entry that answers
    std::vector<std::uint8_t> bytes;
    std::string_view content_type;
};

// Answers a request path of the web view: one trailing "/" dropped, percent-decoded, an empty
// path taken as "index.html"; then the key, the key + ".html", the key + "/index.html" and
// finally "/index.html". Nothing only when the table lacks "/index.html" too.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path);

// The path of a URL of the application's own origin, without its query or fragment
// ("kalvo://localhost/a/b?c" -> "/a/b").
std::string request_path_of(std::string_view url);

} // namespace kalvo
