#pragma once
// JSON and text as they cross the network: what arrives is read with bounds and checked, what
// leaves is written without ever throwing.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace rv {

// Arrays and objects nested deeper than this are refused: copying and writing JSON recurse, so
// a deep value would run the stack out. Real bodies nest four or five levels.
constexpr int JSON_MAX_DEPTH = 64;

// `text` as JSON; a discarded value (is_discarded()) when it is not JSON or nests deeper than
// JSON_MAX_DEPTH. Never throws for bad input.
nlohmann::json parse_outside(std::string_view text);

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

// The compact JSON text of `value`; invalid UTF-8 in a string (a row written before input was
// checked) becomes U+FFFD instead of an exception.
std::string dump_out(const nlohmann::json& value);

// A string field of an object; empty when the field is missing, is not a string, or `body` is
// not an object.
std::string str(const nlohmann::json& body, const char* key);

// One message of a push socket: its event and its data, where a string holding JSON stands for
// that JSON (as Pusher clients send it) and a missing "data" for an empty object.
struct PushMessage {
    std::string event;
    nlohmann::json data;
};
// The message, or absent when `text` is not a JSON object with a textual "event".
std::optional<PushMessage> read_push_message(std::string_view text);

} // namespace rv
