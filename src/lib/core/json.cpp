/*
 * Turns AppState into JSON text and back. state_to_json writes one object holding the sixteen
 * fields in a fixed order, through a small Writer that places the braces and commas.
 * state_from_json first checks that the whole text is UTF-8. A hand-written Reader then walks it
 * by byte position, taking the record either as an object keyed by field name or as an array in
 * field order, with the last six fields optional. Malformed input throws Rejected inside the
 * Reader, carrying a message and the byte offset, and state_from_json turns that into a
 * JsonRejection.
 */
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/utf.hpp"

namespace kalvo {

// ---------------------------------------------------------------- writer

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Works byte by byte: bytes from 0x80 up are copied unchanged, so UTF-8 in `text` passes
    // through as it is.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

namespace {

// Builds one JSON object in call order: the first key opens the brace, each later key adds a
// comma, and finish closes it and moves the text out, so a Writer serves one object only.
class Writer {
public:
    void key(std::string_view name) {
        out_ += first_ ? '{' : ',';
        first_ = false;
        append_json_string(out_, name);
        out_ += ':';
    }
    void text(std::string_view name, std::string_view value) {
        key(name);
        append_json_string(out_, value);
    }
    void number(std::string_view name, std::uint64_t value) {
        key(name);
        out_ += std::to_string(value);
    }
    void flag(std::string_view name, bool value) {
        key(name);
        out_ += value ? "true" : "false";
    }
    // Writes the key and hands back the buffer so the caller appends a composite value itself;
    // that value must be complete before the next key call.
    std::string& raw(std::string_view name) {
        key(name);
        return out_;
    }
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

private:
    std::string out_;
    bool first_ = true;
};

} // namespace

// Fields go out in the order of FIELD_NAMES, under the same sixteen key names the reader looks
// for; the 32-bit counters widen to 64 bits for number().
std::string state_to_json(const AppState& s) {
    Writer w;
    w.text("mode", s.mode);
    w.text("previous_mode", s.previous_mode);
    w.number("break_until", s.break_until);
    w.number("cooldown_until", s.cooldown_until);
    w.number("session_started_at", s.session_started_at);
    w.number("block_count", s.block_count);
    w.number("time_saved_minutes", s.time_saved_minutes);
    // Rules are written in object form only, {"pattern":...,"enabled":...}, one of the two forms
    // read_rule accepts.
    std::string& rules = w.raw("rules");
    rules += '[';
    for (std::size_t i = 0; i < s.rules.size(); ++i) {
        if (i) rules += ',';
        rules += "{\"pattern\":";
        append_json_string(rules, s.rules[i].pattern);
        rules += s.rules[i].enabled ? ",\"enabled\":true}" : ",\"enabled\":false}";
    }
    rules += ']';
    w.text("active_window_title", s.active_window_title);
    w.text("active_process_name", s.active_process_name);
    w.number("cooldown_duration_minutes", s.cooldown_duration_minutes);
    w.number("pause_duration_minutes", s.pause_duration_minutes);
    w.flag("autostart_enabled", s.autostart_enabled);
    w.flag("extension_active", s.extension_active);
    w.number("last_extension_ping", s.last_extension_ping);
    std::string& history = w.raw("weekly_history");
    history += '[';
    for (std::size_t i = 0; i < s.weekly_history.size(); ++i) {
        if (i) history += ',';
        history += std::to_string(s.weekly_history[i]);
    }
    history += ']';
    return w.finish();
}

// ---------------------------------------------------------------- strict reader

namespace {

// Thrown by Reader on any malformed input and caught only in state_from_json; the message already
// ends with the byte offset.
struct Rejected {
    std::string message;
};

// This order is the field numbering used throughout Reader: a key's index selects the case in
// read_field and default_field, and the array form takes its elements in this order.
constexpr std::array<std::string_view, 16> FIELD_NAMES = {
    "mode",           "previous_mode",       "break_until",         "cooldown_until",
    "session_started_at", "block_count",     "time_saved_minutes",  "rules",
    "active_window_title", "active_process_name", "cooldown_duration_minutes", "pause_duration_minutes",
    "autostart_enabled", "extension_active", "last_extension_ping", "weekly_history"};
// Fields 0 to 9 must be present; fields 10 to 15 fall back to default_field when absent.
constexpr std::size_t REQUIRED_FIELDS = 10;

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Dispatches on the first non-blank byte; after the record only whitespace may follow, so text
    // after the closing brace is rejected as trailing characters.
    AppState read_document() {
        skip_ws();
        if (at_end()) fail("EOF while parsing a value, expected struct AppState");
        AppState state;
        if (peek() == '{') {
            read_object_form(state);
        } else if (peek() == '[') {
            read_array_form(state);
        } else {
            fail("invalid type, expected struct AppState");
        }
        skip_ws();
        if (!at_end()) fail("trailing characters");
        return state;
    }

private:
    [[noreturn]] void fail(std::string message) {
        throw Rejected{std::move(message) + " at byte " + std::to_string(pos_)};
    }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    // Only JSON's four whitespace bytes count; any other byte, such as a form feed, stops the skip
    // and then fails where a token is expected.
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }

    void expect(char c, const char* what) {
        skip_ws();
        if (at_end() || peek() != c) fail(std::string("expected ") + what);
        ++pos_;
    }

    // After a value inside a container: true when another element follows (a comma was
    // read), false at the closing character (read as well).
    bool next_element(char close) {
        skip_ws();
        if (at_end()) fail("EOF while parsing a list or map");
        // No caller accepts a trailing comma: after the comma each caller reads a key or a value,
        // and that read fails on the closing bracket.
        if (peek() == ',') {
            ++pos_;
            return true;
        }
        if (peek() == close) {
            ++pos_;
            return false;
        }
        fail("expected `,` or the closing bracket");
    }

    // Reads a key string and its colon.
    std::string read_key() {
        skip_ws();
        if (at_end() || peek() != '"') fail("key must be a string, expected field identifier");
        std::string key = read_string_token();
        expect(':', "`:`");
        return key;
    }

    // ------------------------------------------------ the record

    void read_object_form(AppState& state) {
        ++pos_;  // '{'
        std::array<bool, 16> seen{};
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
        } else {
            do {
                const std::string key = read_key();
                // Linear search over the sixteen names; `field` stays at 16 when none matches.
                std::size_t field = FIELD_NAMES.size();
                for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
                    if (key == FIELD_NAMES[i]) field = i;
                }
                // An unknown key's value is still parsed in full and must be well-formed;
                // `continue` in a do-while jumps to next_element, so the comma or brace is still
                // consumed.
                if (field == FIELD_NAMES.size()) {
                    skip_value();
                    continue;
                }
                // A known key given twice is rejected rather than letting the later value win.
                if (seen[field]) fail("duplicate field `" + key + "`");
                seen[field] = true;
                read_field(state, field);
            } while (next_element('}'));
        }
        // Checked only after the closing brace: an object without "previous_mode" fails with
        // missing field `previous_mode`, while a missing optional field takes its default.
        for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
            if (seen[i]) continue;
            if (i < REQUIRED_FIELDS) fail("missing field `" + std::string(FIELD_NAMES[i]) + "`");
            default_field(state, i);
        }
    }

    // Positional form: element i is field i.
    void read_array_form(AppState& state) {
        ++pos_;  // '['
        std::size_t count = 0;
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
        } else {
            do {
                // Checked before reading, so a seventeenth element fails without being parsed.
                if (count == FIELD_NAMES.size()) fail("invalid length, expected struct AppState with 16 elements");
                read_field(state, count++);
            } while (next_element(']'));
        }
        // With 12 elements count is 12, and fields 12 to 15 are defaulted: autostart on, extension
        // off, ping 0, seven zero days; with 9 elements, or an empty array, the document fails.
        if (count < REQUIRED_FIELDS) fail("invalid length, expected struct AppState with 16 elements");
        for (std::size_t i = count; i < FIELD_NAMES.size(); ++i) default_field(state, i);
    }

    // Only indexes 10 to 15 reach here, because both forms reject a record that lacks any lower
    // field first; the values match default_state.
    static void default_field(AppState& s, std::size_t field) {
        switch (field) {
        case 10: s.cooldown_duration_minutes = DEFAULT_COOLDOWN_MINUTES; break;
        case 11: s.pause_duration_minutes = DEFAULT_PAUSE_MINUTES; break;
        case 12: s.autostart_enabled = true; break;
        case 13: s.extension_active = false; break;
        case 14: s.last_extension_ping = 0; break;
        case 15: s.weekly_history = default_weekly_history(); break;
        default: break;
        }
    }

    // The 32-bit fields are read with a 32-bit ceiling, so the casts never truncate: 4294967296
    // for block_count is rejected as out of range instead of being stored as 0.
    void read_field(AppState& s, std::size_t field) {
        constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
        switch (field) {
        case 0: s.mode = read_string(); break;
        case 1: s.previous_mode = read_string(); break;
        case 2: s.break_until = read_unsigned(UINT64_MAX); break;
        case 3: s.cooldown_until = read_unsigned(UINT64_MAX); break;
        case 4: s.session_started_at = read_unsigned(UINT64_MAX); break;
        case 5: s.block_count = static_cast<std::uint32_t>(read_unsigned(u32_max)); break;
        case 6: s.time_saved_minutes = static_cast<std::uint32_t>(read_unsigned(u32_max)); break;
        case 7: s.rules = read_rules(); break;
        case 8: s.active_window_title = read_string(); break;
        case 9: s.active_process_name = read_string(); break;
        case 10: s.cooldown_duration_minutes = read_unsigned(UINT64_MAX); break;
        case 11: s.pause_duration_minutes = read_unsigned(UINT64_MAX); break;
        case 12: s.autostart_enabled = read_bool(); break;
        case 13: s.extension_active = read_bool(); break;
        case 14: s.last_extension_ping = read_unsigned(UINT64_MAX); break;
        case 15: s.weekly_history = read_history(); break;
        default: break;
        }
    }

    // An empty list is accepted; rules keep their document order, duplicates included.
    std::vector<Rule> read_rules() {
        skip_ws();
        if (at_end() || peek() != '[') fail("invalid type, expected a sequence of struct Rule");
        ++pos_;
        std::vector<Rule> rules;
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return rules;
        }
        do {
            rules.push_back(read_rule());
        } while (next_element(']'));
        return rules;
    }

    Rule read_rule() {
        skip_ws();
        if (at_end()) fail("EOF while parsing a value, expected struct Rule");
        Rule rule;
        // The array form must be exactly [pattern, enabled]: [] fails, a single element fails at
        // the closing bracket, and a third element fails after the second.
        if (peek() == '[') {
            ++pos_;
            skip_ws();
            if (!at_end() && peek() == ']') fail("invalid length 0, expected struct Rule with 2 elements");
            rule.pattern = read_string();
            if (!next_element(']')) fail("invalid length 1, expected struct Rule with 2 elements");
            rule.enabled = read_bool();
            if (next_element(']')) fail("trailing elements, expected struct Rule with 2 elements");
            return rule;
        }
        // The object form needs both keys, once each and in any order; other keys are skipped.
        if (peek() != '{') fail("invalid type, expected struct Rule");
        ++pos_;
        bool has_pattern = false;
        bool has_enabled = false;
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
        } else {
            do {
                const std::string key = read_key();
                if (key == "pattern") {
                    if (has_pattern) fail("duplicate field `pattern`");
                    has_pattern = true;
                    rule.pattern = read_string();
                } else if (key == "enabled") {
                    if (has_enabled) fail("duplicate field `enabled`");
                    has_enabled = true;
                    rule.enabled = read_bool();
                } else {
                    skip_value();
                }
            } while (next_element('}'));
        }
        if (!has_pattern) fail("missing field `pattern`");
        if (!has_enabled) fail("missing field `enabled`");
        return rule;
    }

    // Any length is accepted, including empty or longer than seven; record_block counts only into
    // slots that exist.
    std::vector<std::uint32_t> read_history() {
        skip_ws();
        if (at_end() || peek() != '[') fail("invalid type, expected a sequence");
        ++pos_;
        std::vector<std::uint32_t> history;
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return history;
        }
        do {
            history.push_back(static_cast<std::uint32_t>(read_unsigned(std::numeric_limits<std::uint32_t>::max())));
        } while (next_element(']'));
        return history;
    }

    // ------------------------------------------------ scalar values

    std::string read_string() {
        skip_ws();
        if (at_end() || peek() != '"') fail("invalid type, expected a string");
        return read_string_token();
    }

    bool read_bool() {
        skip_ws();
        // Matches the literal as a prefix; a letter that follows, as in `truex`, is left for the
        // next caller, which then fails on it.
        if (text_.substr(pos_, 4) == "true") {
            pos_ += 4;
            return true;
        }
        if (text_.substr(pos_, 5) == "false") {
            pos_ += 5;
            return false;
        }
        fail("invalid type, expected a boolean");
    }

    // A whole number without sign, fraction or exponent, at most `max`.
    std::uint64_t read_unsigned(std::uint64_t max) {
        skip_ws();
        const std::size_t start = pos_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        const std::string_view digits = text_.substr(start, pos_ - start);
        if (digits.empty()) fail("invalid type, expected an unsigned integer");
        // A lone 0 is allowed but 007 fails; a leading minus leaves digits empty, so -1 fails as
        // not an unsigned integer.
        if (digits.size() > 1 && digits[0] == '0') fail("invalid number: leading zero");
        // Digits followed by a fraction or an exponent, such as 1.0 or 1e3, are refused even when
        // the value is whole.
        if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E')) {
            fail("invalid type: floating point, expected an unsigned integer");
        }
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars reports a value beyond 64 bits as out of range, e.g. 18446744073709551616;
        // the `max` test covers the 32-bit fields.
        if (error != std::errc() || end != digits.data() + digits.size() || value > max) {
            fail("invalid value: integer out of range");
        }
        return value;
    }

    // A JSON string token at pos_ (on its opening quote), escapes decoded.
    std::string read_string_token() {
        // Bytes from 0x20 up are copied as they are; state_from_json has already checked that the
        // whole text is UTF-8, so the result is UTF-8 as well.
        ++pos_;  // '"'
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = text_[pos_++];
            if (c == '"') return out;
            // Raw control bytes, including a newline inside the quotes, are refused; they must
            // come escaped.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) fail("EOF while parsing a string");
            switch (text_[pos_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': append_code_unit_escape(out); break;
            default: fail("invalid escape");
            }
        }
    }

    char16_t read_hex4() {
        // pos_ never passes the end of the text, so the subtraction cannot wrap. Digits of either
        // case are accepted: 00e9 and 00E9 both give 0x00E9.
        if (text_.size() - pos_ < 4) fail("EOF while parsing a string");
        char16_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= c - '0';
            else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
            else fail("invalid escape");
        }
        return value;
    }

    void append_code_unit_escape(std::string& out) {
        std::u16string units(1, read_hex4());
        if (units[0] >= 0xD800 && units[0] <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
            pos_ += 2;
            units += read_hex4();
        }
        // When the conversion gives nothing, which the error text ties to a lone surrogate, the
        // document is rejected.
        const std::optional<std::string> utf8 = utf16_to_utf8_strict(units);
        if (!utf8) fail("lone surrogate in hex escape");
        out += *utf8;
    }

    // ------------------------------------------------ skipped values

    void skip_number() {
        // Follows the JSON number grammar: optional minus, then 0 or digits not starting with 0,
        // then an optional fraction and exponent, each needing a digit. For 01 only the 0 is
        // taken, and the caller then fails on the 1.
        if (peek() == '-') ++pos_;
        const auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (!digit()) fail("invalid number");
        if (peek() == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (!digit()) fail("invalid number");
            while (digit()) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digit()) fail("invalid number");
            while (digit()) ++pos_;
        }
    }

    // Literals are matched as prefixes, so in `nullx` the x is left for next_element to reject.
    void skip_scalar() {
        skip_ws();
        if (at_end()) fail("EOF while parsing a value");
        const char c = peek();
        if (c == '"') {
            read_string_token();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            skip_number();
        } else {
            for (std::string_view literal : {"true", "false", "null"}) {
                if (text_.substr(pos_, literal.size()) == literal) {
                    pos_ += literal.size();
                    return;
                }
            }
            fail("expected value");
        }
    }

    // Any well-formed JSON value, of any depth; iterative, so depth costs no stack.
    void skip_value() {
        // The heap-held stack of open containers, innermost last; its size is the current depth.
        std::vector<char> open;  // the closing characters of the containers we are in
        for (;;) {
            skip_ws();
            if (at_end()) fail("EOF while parsing a value");
            bool empty_container = false;
            if (peek() == '{' || peek() == '[') {
                const char close = peek() == '{' ? '}' : ']';
                ++pos_;
                open.push_back(close);
                skip_ws();
                if (!at_end() && peek() == close) {
                    ++pos_;
                    open.pop_back();
                    empty_container = true;
                } else if (close == '}') {
                    read_key();
                    continue;
                } else {
                    continue;
                }
            }
            if (!empty_container) skip_scalar();
            // Close finished containers; stop when the outermost one closes.
            for (;;) {
                if (open.empty()) return;
                if (next_element(open.back())) {
                    // After a comma inside an object, the next key and its colon are consumed
                    // before its value.
                    if (open.back() == '}') read_key();
                    break;
                }
                open.pop_back();
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// UTF-8 is checked once over the whole text before parsing, so a bad byte fails without a byte
// offset; only Rejected is caught here, and other exceptions pass to the caller.
std::variant<AppState, JsonRejection> state_from_json(std::string_view text) {
    if (!is_valid_utf8(text)) return JsonRejection{"the text is not valid UTF-8"};
    try {
        return Reader(text).read_document();
    } catch (const Rejected& rejected) {
        return JsonRejection{rejected.message};
    }
}

} // namespace kalvo
