// wxWidgets' JSON string decoder, as patched by scripts/wx-patches: the Edge back end hands
// every web message of the page through it (ICoreWebView2's WebMessageAsJson), and WebView2
// escapes some characters as \uXXXX there.

#include <wx/string.h>
#include <wx/utils.h>

#include <wx/private/json.h>

#include <gtest/gtest.h>

namespace {

TEST(EdgeMessageJson, EscapesDecodeToTheirCharacters) {
    struct Case {
        const char* json;     // as WebView2 hands it over
        const char* decoded;  // UTF-8
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("\u2028 \u2029")", "\u2028 \u2029"},
        {R"("\u00e9\u0041\u4e2d\uFFFD")", "\u00e9A\u4e2d\uFFFD"},
        {R"("\ud83d\ude00")", "\U0001F600"},  // a surrogate pair: one emoji
        {R"("\u00E9\uD83D\uDE00")", "\u00e9\U0001F600"},  // upper-case digits, as Chromium writes them
        {R"("tab\t \"q\" \\ \/ \n")", "tab\t \"q\" \\ / \n"},
        {R"("{\"name\":\"r\u2028\",\"e\":\"\ud83d\ude00\"}")", "{\"name\":\"r\u2028\",\"e\":\"\U0001F600\"}"},
        {"\"h\xc3\xa9llo \xf0\x9f\x98\x80\"", "h\u00e9llo \U0001F600"},  // unescaped, as UTF-8 here
    };
    for (const Case& c : cases) {
        wxString out;
        ASSERT_TRUE(wxJSON::DecodeString(wxString::FromUTF8(c.json), &out)) << c.json;
        EXPECT_EQ(out.utf8_string(), std::string(c.decoded)) << c.json;
    }
}

TEST(EdgeMessageJson, NotAStringIsRefused) {
    for (const char* json : {"plain", "{\"a\":1}", "\"unterminated", "\"bad \\q escape\""}) {
        wxString out;
        EXPECT_FALSE(wxJSON::DecodeString(wxString::FromUTF8(json), &out)) << json;
    }
}

} // namespace
