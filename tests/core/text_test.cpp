/*
 * Tests for the text helpers. The cases expect to_lower_full to apply the full Unicode lowercase
 * mapping, where the output may grow longer and sigma depends on context. They expect
 * trim_white_space to follow the White_Space property rather than ASCII spaces only. They also
 * check that the strict UTF converters and the UTF-8 check reject malformed input.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/utf.hpp"

namespace kalvo {
namespace {

TEST(ToLowerFull, AppliesTheFullDefaultMapping) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"YouTube.COM/Shorts", "youtube.com/shorts"},
        {"", ""},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                       // ÉTÉ -> été
        {"\xC4\xB0", "i\xCC\x87"},                                         // İ -> i + combining dot (grows)
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος, final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                          // ΣΑ -> σα, not final
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                          // Deseret, outside the BMP
    };
    // Streaming c.in after the check names the failing input when a case differs.
    for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(TrimWhiteSpace, UsesTheWhiteSpaceProperty) {
    EXPECT_EQ(trim_white_space(" \t\n\v\f\r a b \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF\xE3\x80\x80"),
              "a b");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is no White_Space
    // Trimming from both ends can use up the whole string, which leaves it empty.
    EXPECT_EQ(trim_white_space(" \xC2\xA0 "), "");
    EXPECT_EQ(trim_white_space(""), "");
}

TEST(Utf, StrictConversionsAndChecks) {
    EXPECT_EQ(utf16_to_utf8_strict(u"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // These three inputs each have a surrogate without its partner in the required order, so the
    // strict conversion gives no value.
    EXPECT_FALSE(utf16_to_utf8_strict(std::u16string(1, char16_t(0xD83D))));
    EXPECT_FALSE(utf16_to_utf8_strict(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}));
    EXPECT_FALSE(utf16_to_utf8_strict(std::u16string{u'a', char16_t(0xDC00)}));
    EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80"), u"a\U0001F600");
    // Streaming bad prints the offending bytes when one of them is accepted.
    for (std::string_view bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF4\x8F\xBF\xBF"));
}

} // namespace
} // namespace kalvo
