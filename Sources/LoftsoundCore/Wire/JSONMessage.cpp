/*
 * Serialises a JSON value by walking it recursively and appending to one string. Whatever cannot
 * be written throws a private marker from the depth where it is found; text catches it and
 * discards the partial output, so callers never receive half a message. encode builds on text and
 * turns that failure into an empty object, while nestingDepth stands apart and only measures a
 * text.
 */
#include "LoftsoundCore/Wire/JSONMessage.h"

#include "LoftsoundPlatform/JSONDepth.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace loftsound::JSONMessage {

namespace {

struct Unwritable {};

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not well formed.
size_t utf8SequenceLength(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t length;
    uint32_t codePoint;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        codePoint = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives
        // 0xE9.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. It refuses overlong forms: C0
    // AF decodes to 0x2F, which is below 0x80. UTF-16 surrogates are refused as well.
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

void writeString(std::string& out, const std::string& text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                // A whole sequence is checked and copied unchanged. The continue is needed because
                // the ++i after the switch would skip the first byte of the next character.
                const size_t length = utf8SequenceLength(text, i);
                if (length == 0) throw Unwritable{};
                out.append(text, i, length);
                i += length;
                continue;
            }
        }
        ++i;
    }
    out += '"';
}

void writeDouble(std::string& out, double value) {
    if (!std::isfinite(value)) throw Unwritable{};
    // Whole numbers are written without a fraction or exponent, as the original serialiser does.
    if (value == std::trunc(value) && std::fabs(value) < 1e15) {
        // Below 1e15 the cast is exact and cannot overflow: 3.0 becomes 3 and -0.0 becomes 0.
        out += std::to_string(static_cast<long long>(value));
        return;
    }
    char buffer[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // whatever the locale.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Goes one call deeper per array or object level, so stack use grows with the nesting of the
// value.
void write(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
        out += "null";
        break;
    case Type::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Type::number_integer:
        out += std::to_string(value.get<int64_t>());
        break;
    // Kept apart from the signed case, so that values above the int64_t maximum do not turn
    // negative.
    case Type::number_unsigned:
        out += std::to_string(value.get<uint64_t>());
        break;
    case Type::number_float:
        writeDouble(out, value.get<double>());
        break;
    case Type::string:
        writeString(out, value.get_ref<const std::string&>());
        break;
    case Type::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            write(out, element);
        }
        out += ']';
        break;
    }
    case Type::object: {
        // nlohmann keeps objects in a std::map, so iteration is already in byte order of the keys.
        out += '{';
        bool first = true;
        for (const auto& [key, element] : value.items()) {
            if (!first) out += ',';
            first = false;
            // Keys pass the same UTF-8 check as values, so one bad key makes the whole message
            // unwritable.
            writeString(out, key);
            out += ':';
            write(out, element);
        }
        out += '}';
        break;
    }
    case Type::binary:
    case Type::discarded:
        throw Unwritable{};
    }
}

} // namespace

std::optional<std::string> text(const nlohmann::json& value) {
    std::string out;
    try {
        write(out, value);
    } catch (const Unwritable&) {
        return std::nullopt;
    }
    return out;
}

std::vector<uint8_t> encode(const nlohmann::json& message) {
    const std::string out = text(message).value_or("{}");
    return std::vector<uint8_t>(out.begin(), out.end());
}

int nestingDepth(const std::vector<uint8_t>& text) {
    return jsonNestingDepth(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

} // namespace loftsound::JSONMessage
