#pragma once
// The command set that the page invokes through the shell's command bridge.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"

namespace kalvo {

// How a command answers the page: with a JSON text, or with an error text that makes the
// page's call fail.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    virtual void resolve(std::string json) = 0;
    virtual void reject(std::string message) = 0;
};

// Runs one call on the main thread. Returns false, without replying or reading any
// argument, when `name` is none of the ten commands. `args` is the argument object as
// parsed from the page's JSON text: a count is accepted only as a number that the parser
// held as unsigned (no sign, fraction or exponent, within 64 bits).
bool handle_command(AppHandle& app, std::string_view name, const nlohmann::json& args,
                    ReplyChannel& reply);

// The normal form in which "add_rule" stores a pattern; may be empty.
std::string normalize_pattern(std::string_view text);

} // namespace kalvo
