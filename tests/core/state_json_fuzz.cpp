// libFuzzer target for the strict reader: it must never crash, never accept a text that is
// not strict JSON, and whatever it accepts must write and read back to the same record.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace {

// nlohmann refuses numbers that overflow a double (1e400), which RFC 8259's grammar allows.
// Cutting every run of digits outside strings to its first two keeps the text exactly as
// valid or invalid (leading zeros included) while every number fits.
std::string with_short_numbers(std::string_view text) {
    std::string out;
    bool in_string = false;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_string = false;
            continue;
        }
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > 2) continue;
        if (c == '"') in_string = true;
        out += c;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = kalvo::state_from_json(text);
    const auto* state = std::get_if<kalvo::AppState>(&result);
    if (state == nullptr) return 0;
    if (!nlohmann::json::accept(with_short_numbers(text))) __builtin_trap();
    const auto again = kalvo::state_from_json(kalvo::state_to_json(*state));
    const auto* round_trip = std::get_if<kalvo::AppState>(&again);
    if (round_trip == nullptr || *round_trip != *state) __builtin_trap();
    return 0;
}
