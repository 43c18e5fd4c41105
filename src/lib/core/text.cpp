/*
 * Lower-cases and trims UTF-8 text with ICU. to_lower_full converts to UTF-16, lets u_strToLower
 * fill a buffer that is regrown on overflow, and converts back strictly, falling back to the input
 * on any failure. trim_white_space walks code points inward from both ends on the UTF-8 bytes,
 * with no conversion.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "core/utf.hpp"

namespace kalvo {

std::string to_lower_full(std::string_view utf8) {
    const std::u16string source = utf8_to_utf16(utf8);
    if (source.empty()) return {};
    // Full mappings can grow the text (U+0130 becomes two units); retry with what ICU asks.
    std::u16string lowered(source.size() + 16, u'\0');
    // The first pass gets 16 spare units. On overflow, ICU reports the length it needs, the buffer
    // is resized to exactly that, and the call runs again.
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        // The root locale: the default mapping, without Turkish or Lithuanian tailoring.
        const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                            static_cast<int32_t>(source.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lowered.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return std::string(utf8);
        lowered.resize(static_cast<std::size_t>(length));
        break;
    }
    // If the lowered units hold an unpaired surrogate, the original text comes back unchanged.
    return utf16_to_utf8_strict(lowered).value_or(std::string(utf8));
}

std::string trim_white_space(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // A malformed sequence gives c < 0 and stops the scan as content would, so invalid bytes
        // are never trimmed.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        // U8_PREV steps back no further than begin, so the two scans never cross, and an all-blank
        // string gives an empty result.
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

} // namespace kalvo
