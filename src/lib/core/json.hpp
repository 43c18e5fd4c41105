#pragma once
// The JSON text form of AppState: the compact writer and the strict reader.

#include <string>
#include <string_view>
#include <variant>

#include "core/app_state.hpp"

namespace kalvo {

// Compact JSON of the whole record, keys in field order, no white space, no final newline.
std::string state_to_json(const AppState& state);

// Appends `text` to `out` as a JSON string with the record's escaping rules.
void append_json_string(std::string& out, std::string_view text);

struct JsonRejection {
    std::string message;  // for diagnosis only
};

// The strict reader: the whole text is accepted, or rejected with a message.
std::variant<AppState, JsonRejection> state_from_json(std::string_view text);

} // namespace kalvo
