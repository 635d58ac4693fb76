/*
 * Parses JSON from the network within a depth bound, checks bytes for UTF-8 and writes JSON back
 * as text. A socket message goes through the bounded parser once as a whole and again for its data
 * when that is a string. Bad input yields a discarded value, false, an empty string or nullopt, so
 * callers test the result.
 */
#include "wire.h"

namespace rv {

using nlohmann::json;

nlohmann::json parse_outside(std::string_view text) {
    bool too_deep = false;
    // The callback sees each container as it opens, with the number of containers around it; a
    // refused one is skipped without being built.
    json::parser_callback_t bound = [&too_deep](int depth, json::parse_event_t event, json&) {
        // The outermost container has depth 0, so 64 nested ones pass and the 65th, at depth 64,
        // is refused.
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= JSON_MAX_DEPTH) {
            too_deep = true;
            return false;
        }
        return true;
    };
    json value = json::parse(text, bound, false);
    // The parser drops a refused container and still returns the rest, so only the flag tells a
    // cut value from a whole one.
    if (too_deep)
        return json(json::value_t::discarded);
    return value;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false; // a continuation byte, C0/C1 (always overlong) or F5 and above
        }
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // E0 80 80 would decode to 0, an overlong form; two-byte sequences need no such test, as
        // lead C2 already gives at least 0x80.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

std::string dump_out(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string str(const json& body, const char* key) {
    if (!body.is_object())
        return {};
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

std::optional<PushMessage> read_push_message(std::string_view text) {
    json message = parse_outside(text);
    if (!message.is_object() || !message.contains("event") || !message["event"].is_string())
        return std::nullopt;
    PushMessage out{message["event"].get<std::string>(), message.value("data", json::object())};
    if (out.data.is_string()) {
        // The depth count starts afresh for the inner text; text that is not JSON, such as hello,
        // stays a string.
        json parsed = parse_outside(out.data.get<std::string>());
        if (!parsed.is_discarded())
            out.data = std::move(parsed);
    }
    return out;
}

} // namespace rv
