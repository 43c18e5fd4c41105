// The embedded asset table as tools/embed_assets writes it (from tests/shell/site), its
// lookup and the shell's serving rules.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace kalvo {
extern const EmbeddedAssets TEST_SITE_ASSETS;
}

namespace {

using namespace kalvo;
namespace fs = std::filesystem;

// The folder the table was built from; the tests compare every served body with its bytes.
const fs::path SITE = TEST_SITE_DIR;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    // Binary mode keeps the bytes untranslated, and a file that cannot be opened gives an empty
    // vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryFileIsOneEntryThatDecodesToItsBytes) {
    std::set<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(SITE))
        if (item.is_regular_file()) files.insert("/" + fs::relative(item.path(), SITE).generic_string());
    std::set<std::string> keys;
    for (const EmbeddedAsset& entry : TEST_SITE_ASSETS.entries) keys.insert(std::string(entry.key));
    EXPECT_EQ(keys, files);

    for (const EmbeddedAsset& entry : TEST_SITE_ASSETS.entries) {
        // A raw brotli stream whose header declares a 22-bit window: WBITS code 1 + (22 - 17) << 1.
        ASSERT_FALSE(entry.brotli.empty());
        EXPECT_EQ(entry.brotli[0] & 0x0f, 0x0b) << entry.key;
        const auto decoded = lookup_asset(TEST_SITE_ASSETS, entry.key);
        ASSERT_TRUE(decoded) << entry.key;
        // substr(1) drops the leading "/": joining an absolute path to SITE would replace SITE
        // instead of going under it.
        EXPECT_EQ(*decoded, file_bytes(SITE / std::string(entry.key.substr(1)))) << entry.key;
    }
    const auto png = lookup_asset(TEST_SITE_ASSETS, "/assets/logo.png");
    ASSERT_TRUE(png);
    // Checks that a binary file keeps its high bytes, carriage return and line feeds through
    // encoding and decoding.
    EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
}

TEST(EmbeddedAssets, LookupIsByExactKey) {
    // Lookup neither trims, folds case, adds a missing slash nor maps "/" to a page; that mapping
    // belongs to serve_asset.
    for (const char* key : {"index.html", "/INDEX.HTML", "/index.htm", "/index.html ", "", "/"})
        EXPECT_FALSE(lookup_asset(TEST_SITE_ASSETS, key)) << key;
    EXPECT_TRUE(lookup_asset(TEST_SITE_ASSETS, "/assets/main--Ab12_xYz.js"));
}

TEST(EmbeddedAssets, ACorruptStreamIsNotServed) {
    // The stream starts like a valid header but ends early, and lookup then gives an empty
    // optional rather than partial bytes.
    const std::uint8_t truncated[] = {0x0b, 0x02};
    const EmbeddedAsset entries[] = {{"/index.html", truncated}};
    EXPECT_FALSE(lookup_asset(EmbeddedAssets{entries}, "/index.html"));
}

TEST(ServeAsset, RequestPathsToEntries) {
    struct Case {
        const char* path;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/assets/main--Ab12_xYz.js", "/assets/main--Ab12_xYz.js", "text/javascript"},
        {"/assets/style.css", "/assets/style.css", "text/css"},
        {"/assets/logo.png", "/assets/logo.png", "image/png"},
        {"/assets/logo%2Epng", "/assets/logo.png", "image/png"},       // percent-decoded
        {"/assets/logo.png/", "/assets/logo.png", "image/png"},        // one trailing "/" dropped
        {"/about", "/about.html", "text/html"},                        // + ".html"
        {"/about/", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},                    // + "/index.html"
        {"/docs/", "/docs/index.html", "text/html"},
        {"/assets/never-built.png", "/index.html", "text/html"},       // falls back to the page
        {"/assets/logo.png//", "/index.html", "text/html"},            // only one "/" is dropped
        {"/%zz", "/index.html", "text/html"},                          // a bad escape stays as it is
    };
    for (const Case& c : cases) {
        const auto served = serve_asset(TEST_SITE_ASSETS, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(served->content_type, c.type) << c.path;
        // c.key + 1 skips the leading "/" of the C string so the path joins under SITE.
        EXPECT_EQ(served->bytes, file_bytes(SITE / (c.key + 1))) << c.path;
    }
}

TEST(ServeAsset, PercentDecoding) {
    // Lowercase hex is accepted, and an encoded slash becomes a real one.
    EXPECT_EQ(percent_decode("/a%20b%2fc"), "/a b/c");
    EXPECT_EQ(percent_decode("%E2%82%AC"), "\xE2\x82\xAC");
    // Escapes that are cut short or not hex are copied as they stand and decoding carries on:
    // "%g1%41" keeps "%g1" and turns "%41" into "A".
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%g1%41"), "%g1A");
}

TEST(ServeAsset, ContentTypesByExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/assets/index--NByBLl8.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/assets/index-DmkJEkIq.css"), "text/css");
    EXPECT_EQ(content_type_for("/assets/a.png"), "image/png");
    EXPECT_EQ(content_type_for("/assets/font.woff2"), "font/woff2");
    // A path without a known extension falls back to the generic binary type.
    EXPECT_EQ(content_type_for("/README"), "application/octet-stream");
}

TEST(ServeAsset, ATableWithoutThePageServesNothingUnknown) {
    // With no "/index.html" entry, the fallback page is missing too, so even "/" serves nothing.
    const EmbeddedAssets empty{};
    EXPECT_FALSE(serve_asset(empty, "/"));
}

} // namespace
