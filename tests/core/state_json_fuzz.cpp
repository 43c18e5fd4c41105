// libFuzzer target for the strict reader: it must never crash, never accept a text that is
// not strict JSON, and whatever it accepts must write and read back to the same record.
#include <cstdint>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = kalvo::state_from_json(text);
    const auto* state = std::get_if<kalvo::AppState>(&result);
    if (state == nullptr) return 0;
    if (!nlohmann::json::accept(text)) __builtin_trap();
    const auto again = kalvo::state_from_json(kalvo::state_to_json(*state));
    const auto* round_trip = std::get_if<kalvo::AppState>(&again);
    if (round_trip == nullptr || *round_trip != *state) __builtin_trap();
    return 0;
}
