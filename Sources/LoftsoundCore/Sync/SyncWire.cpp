/*
 * Builds and parses the binary packets and JSON texts of the sync connection, without any shared
 * state. The readers pass the members of a page's message through pageNumber, pageText, pageName
 * or pageBool, which give none for a missing or wrongly typed value, so one bad member does not
 * cost the whole message. utf8Prefix and deviceName bound the length of texts. Outgoing objects
 * pass through writeInOrder, which checks their numbers before it writes them.
 */
#include "LoftsoundCore/Sync/SyncWire.h"

#include "LoftsoundPlatform/Log.h"

#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace loftsound::SyncWire {

namespace {

// Looks through nested arrays and objects as well. The JSON library would write a number that is
// not finite as null instead of failing, so it has to be found before the dump.
bool writable(const nlohmann::ordered_json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (!writable(item)) return false;
    }
    return true;
}

// A number of a page's message, when it is one, finite and within the bound.
std::optional<double> pageNumber(const nlohmann::json& message, const char* key,
                                 double bound = maxReportedMs) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    // The bound itself is still accepted, with either sign. An infinite bound leaves only the
    // check for finite values.
    if (!std::isfinite(value) || std::fabs(value) > bound) return std::nullopt;
    return value;
}

std::optional<std::string> pageText(const nlohmann::json& message, const char* key, size_t maxBytes) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    // A text that is too long is cut, not treated as missing.
    return utf8Prefix(it->get_ref<const std::string&>(), maxBytes);
}

std::optional<std::string> pageName(const nlohmann::json& message) {
    const auto it = message.find("name");
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return deviceName(it->get_ref<const std::string&>());
}

std::optional<bool> pageBool(const nlohmann::json& message, const char* key) {
    const auto it = message.find(key);
    // Only a JSON true or false counts; 0, 1 or "true" are treated as missing.
    if (it == message.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

} // namespace

void appendHeader(std::vector<uint8_t>& out, SyncPacketType type, double stampMs, bool keyframe) {
    const bool flag = keyframe && type == SyncPacketType::video;
    // The bytes not listed here are set to zero, which gives the six reserved bytes that
    // readHeader insists on.
    uint8_t header[headerBytes] = {uint8_t(type), uint8_t(flag ? 1 : 0)};
    const auto bits = std::bit_cast<uint64_t>(stampMs);
    // Shifting puts the lowest byte first whatever the byte order of the machine. A stamp of 1.0
    // has the bits 0x3FF0000000000000, so six zero bytes are followed by F0 and 3F.
    for (int i = 0; i < 8; ++i)
        header[8 + i] = uint8_t(bits >> (8 * i));
    out.insert(out.end(), header, header + headerBytes);
}

std::vector<uint8_t> packet(SyncPacketType type, double stampMs, const uint8_t* payload, size_t size,
                            bool keyframe) {
    std::vector<uint8_t> out;
    out.reserve(headerBytes + size);
    appendHeader(out, type, stampMs, keyframe);
    // An empty payload is never touched, so its pointer may be null.
    if (size > 0) out.insert(out.end(), payload, payload + size);
    return out;
}

std::optional<Header> readHeader(const uint8_t* data, size_t size) {
    // The size is tested first because the other tests read from the data. The type range 1 to 4
    // makes the cast below land on a named packet type.
    if (size < headerBytes || data[0] < 1 || data[0] > 4 || data[1] > 1) return std::nullopt;
    for (int i = 2; i < 8; ++i)
        if (data[i] != 0) return std::nullopt;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(data[8 + i]) << (8 * i);
    return Header{SyncPacketType(data[0]), data[1] == 1, std::bit_cast<double>(bits)};
}

std::string writeInOrder(const nlohmann::ordered_json& object) {
    if (!object.is_object() || !writable(object)) return "{}";
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return "{}"; // text that is not UTF-8
    }
}

std::string latencyMessage(double ms) {
    // The ordered object keeps insertion order, so "ms" has to be added before "type" for the keys
    // to come out sorted. 20.0 is sent as 20 and 20.5 stays as it is. The limit of 9.0e15 lies
    // below 2^53, so the cast to an integer is exact.
    nlohmann::ordered_json message;
    // A whole number is written without a fraction, as the server's sorted writer does.
    if (std::isfinite(ms) && ms == std::trunc(ms) && std::fabs(ms) < 9.0e15)
        message["ms"] = int64_t(ms);
    else
        message["ms"] = ms;
    message["type"] = "sync-latency";
    return writeInOrder(message);
}

std::optional<Join> readJoin(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    Join join;
    if (const auto it = message.find("codecs"); it != message.end() && it->is_array()) {
        // Collected apart from the result, so a list with an entry that is not text leaves the
        // default "pcm" in place. An empty array does replace it, with an empty list.
        std::vector<std::string> codecs;
        bool texts = true;
        for (const auto& item : *it) {
            if (!item.is_string()) {
                texts = false;
                break;
            }
            const auto& codec = item.get_ref<const std::string&>();
            // A codec name this long names nothing the Mac sends; more than a handful is noise.
            if (codec.size() <= maxCodecBytes && codecs.size() < maxCodecs) codecs.push_back(codec);
        }
        if (texts) join.codecs = std::move(codecs);
    }
    join.video = pageBool(message, "video").value_or(false);
    join.deviceID = pageText(message, "deviceId", maxDeviceIDBytes).value_or("");
    join.name = pageName(message);
    return join;
}

std::optional<Report> readReport(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    Report report;
    report.latencyMs = pageNumber(message, "latencyMs");
    report.heardBehindMs = pageNumber(message, "heardBehindMs");
    report.soundRunning = pageBool(message, "soundRunning");
    report.errorMs = pageNumber(message, "errorMs");
    report.outputLatencyMs = pageNumber(message, "outputLatencyMs");
    report.rttMs = pageNumber(message, "rttMs");
    report.decoderShiftMs = pageNumber(message, "decoderShiftMs");
    report.name = pageName(message);
    return report;
}

std::optional<double> readSetLatency(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    // Any finite number is taken; the hub's clamp brings it within the latency limit.
    return pageNumber(message, "ms", HUGE_VAL);
}

std::string malformedLine(std::string_view type, std::string_view from) {
    return "sync: ignored a malformed " + Log::escape(type, 40) + " from " + Log::escape(from, 80);
}

std::string utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // The text is longer than maxBytes here, so reading text[end] stays inside it. Cutting "aé"
    // (61 C3 A9) to 2 bytes finds A9 at the cut, steps back to C3 and keeps only "a".
    size_t end = maxBytes;
    // Step back over continuation bytes so that the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

std::string base64(const std::vector<uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        // Missing bytes of the last group count as zero bits, and '=' stands for the characters
        // they would fill. The single byte 0x4D gives "TQ==".
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (n > 1) v |= uint32_t(bytes[i + 1]) << 8;
        if (n > 2) v |= bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
    }
    return out;
}

// The result holds no control characters and fits the bound, so applying this again changes
// nothing; a name from readJoin can pass through SyncHub::join unaltered.
std::string deviceName(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string_view unit;
        // An escape takes four characters and the terminator. The buffer is declared beside the
        // view so that it outlives the append below.
        char escaped[8];
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            unit = escaped;
            ++i;
        } else {
            size_t n = 1;
            // Takes the continuation bytes along with their first byte, so that a character is
            // added whole or not at all.
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
                ++n;
            unit = text.substr(i, n);
            i += n;
        }
        // With 98 bytes kept, a line break would need four more for its escape, so the name ends
        // at 98. Nothing after that point is added, even if it would fit.
        if (out.size() + unit.size() > maxNameBytes) break;
        out += unit;
    }
    return out;
}

} // namespace loftsound::SyncWire
