/*
 * Parses strict "MAJOR.MINOR.PATCH" version text into a SemanticVersion, passing anything
 * malformed to fatal.
 */
#include "shell/context.hpp"

#include <charconv>

#include "core/fatal.hpp"

namespace kalvo {

SemanticVersion parse_semantic_version(const std::string& text) {
    std::uint64_t parts[3] = {};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') fatal("invalid version: " + text);
            ++at;
        }
        // No sign, no empty part, no leading zero.
        if (at == end || *at < '0' || *at > '9' || (*at == '0' && at + 1 != end && at[1] >= '0' && at[1] <= '9'))
            fatal("invalid version: " + text);
        // A part above the uint64_t maximum gives result_out_of_range. "0.10.0" is accepted, while
        // "1.02.3" is refused by the leading-zero check.
        const auto [next, error] = std::from_chars(at, end, parts[i]);
        if (error != std::errc()) fatal("invalid version: " + text);
        at = next;
    }
    // Anything after the patch number, as in "1.2.3-beta", is refused.
    if (at != end) fatal("invalid version: " + text);
    return {parts[0], parts[1], parts[2]};
}

} // namespace kalvo
