#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

// Bytes shared by every holder of one packet or frame: the history, each connection, each joiner's
// backlog. Never changed once made.
using SyncBytes = std::shared_ptr<const std::vector<uint8_t>>;

enum class SyncPacketType : uint8_t {
    pcm = 1,       // one captured chunk of wire-format PCM
    aac = 2,       // one raw AAC-LC packet of 1024 frames
    video = 3,     // one encoded video frame (length-prefixed NAL units)
    reference = 4, // up to 40 reference PCM chunks, concatenated
};

// What travels on "/ws-sync": the binary packets (a 16-byte header, then the payload) and the JSON
// texts in both directions. Pure functions; any thread.
namespace SyncWire {

inline constexpr size_t headerBytes = 16;

struct Header {
    SyncPacketType type = SyncPacketType::pcm;
    bool keyframe = false;
    double stampMs = 0;
};

// Appends the header: the type, the flag (1 for a video keyframe, else 0), six zero bytes, then the
// stamp as a little-endian IEEE 754 64-bit float. The keyframe flag is only ever set on video.
void appendHeader(std::vector<uint8_t>& out, SyncPacketType type, double stampMs, bool keyframe = false);
// Header and payload in one buffer.
std::vector<uint8_t> packet(SyncPacketType type, double stampMs, const uint8_t* payload, size_t size,
                            bool keyframe = false);
// The header of a packet; none when it is shorter than a header, names no packet type, or its
// reserved bytes are not zero.
std::optional<Header> readHeader(const uint8_t* data, size_t size);

// ---- Texts from the server -------------------------------------------------------------------

// An object written compactly with its members in the order given (the hub's own writer); "{}"
// when it holds a value without a JSON form (a number that is not finite, text that is not UTF-8).
std::string writeInOrder(const nlohmann::ordered_json& object);
// {"ms":…,"type":"sync-latency"}: keys sorted, as the server's other texts.
std::string latencyMessage(double ms);

// ---- Texts from the page ---------------------------------------------------------------------
// Every member is type- and range-checked; one of the wrong type (or a number that is not finite or
// is out of range) counts as missing. Texts are cut to a bound at a character boundary, so nothing a
// page sends can make the hub keep more than that. A message that is not a JSON object is
// malformed: the readers give none, and the caller logs `malformedLine` once.

inline constexpr size_t maxNameBytes = 100;     // a device's name as lists and logs show it
inline constexpr size_t maxDeviceIDBytes = 128; // pages send a UUID (36 characters)
inline constexpr size_t maxCodecBytes = 32;
inline constexpr size_t maxCodecs = 8;
// Reported times beyond this many milliseconds mean nothing for playback and are not kept.
inline constexpr double maxReportedMs = 1e7;

// "sync-join". The server reads "videoCaps" itself (video caps belong to the video code).
struct Join {
    std::vector<std::string> codecs{"pcm"}; // at most maxCodecs, each at most maxCodecBytes
    bool video = false;
    std::string deviceID;            // empty when the page sent none
    std::optional<std::string> name; // a deviceName; none: the caller uses the connection's peer label
};
std::optional<Join> readJoin(const nlohmann::json& message);

// "sync-report": each member is none when missing or unusable.
struct Report {
    std::optional<double> latencyMs;
    std::optional<double> heardBehindMs;
    std::optional<bool> soundRunning;
    std::optional<double> errorMs;
    std::optional<double> outputLatencyMs;
    std::optional<double> rttMs;
    std::optional<double> decoderShiftMs;
    std::optional<std::string> name; // a deviceName; may be empty text
};
std::optional<Report> readReport(const nlohmann::json& message);

// "sync-set-latency": the requested latency; none (ignored without a log line) when "ms" is missing,
// not a number or not finite, or the message is not an object.
std::optional<double> readSetLatency(const nlohmann::json& message);

// One escaped, length-capped log line for a message that was ignored.
std::string malformedLine(std::string_view type, std::string_view from);

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a UTF-8 character boundary.
std::string utf8Prefix(std::string_view text, size_t maxBytes);
// A device's name as the hub keeps it: each control character written as \xNN, so that the name
// is one line on the sync card and in the log, cut to maxNameBytes before a character or an escape.
std::string deviceName(std::string_view text);
std::string base64(const std::vector<uint8_t>& bytes);

} // namespace SyncWire
} // namespace loftsound
