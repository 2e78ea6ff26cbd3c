#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

enum class WebSocketOpcode : uint8_t {
    continuation = 0,
    text = 1,
    binary = 2,
    close = 8,
    ping = 9,
    pong = 10,
};

// The opcode for a raw value, or none when the value names no opcode.
std::optional<WebSocketOpcode> webSocketOpcode(uint8_t rawValue);

struct WebSocketFrame {
    WebSocketOpcode opcode = WebSocketOpcode::binary;
    std::vector<uint8_t> payload; // already unmasked
};

// The one decoding error: a frame announcing more than the server accepts (4 MiB, or the smaller
// limit of text frames).
class WebSocketError : public std::runtime_error {
public:
    explicit WebSocketError(int64_t announcedLength);
    int64_t announcedLength() const { return announcedLength_; }

private:
    int64_t announcedLength_;
};

// The WebSocket framing the server needs: it sends single, final, unmasked frames and takes
// client frames one at a time off the front of a connection's input. Stateless; any thread.
struct WSCodec {
    static constexpr uint64_t maxPayloadBytes = 4194304;

    // One complete frame (FIN set, never masked, 2-, 4- or 10-byte header), built in one buffer.
    static std::vector<uint8_t> encode(WebSocketOpcode opcode, const uint8_t* payload, size_t size);
    static std::vector<uint8_t> encode(WebSocketOpcode opcode, const std::vector<uint8_t>& payload) {
        return encode(opcode, payload.data(), payload.size());
    }
    static std::vector<uint8_t> encode(WebSocketOpcode opcode, std::string_view payload) {
        return encode(opcode, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    }
    // The header of such a frame for a payload of `size` bytes, appended to `frame`; the caller
    // appends the payload itself (a frame built in place, without a copy of the payload first).
    static constexpr size_t maxHeaderBytes = 10;
    static void appendHeader(std::vector<uint8_t>& frame, WebSocketOpcode opcode, size_t size);

    // Takes one frame off the front of `buffer`; none (and `buffer` untouched) while the frame is
    // incomplete. Throws WebSocketError as soon as a 64-bit length above the cap is readable,
    // before any of the payload has to arrive.
    static std::optional<WebSocketFrame> decode(std::vector<uint8_t>& buffer);

    // Takes one frame out of `size` bytes at `data` from `offset` on and advances `offset` past it;
    // none (and `offset` unchanged) while the frame is incomplete. Nothing is moved, so a read of
    // many frames costs what its bytes cost. Throws WebSocketError as soon as the header shows a
    // payload above the cap, or a text frame above `maxTextBytes`.
    static std::optional<WebSocketFrame> decode(const uint8_t* data, size_t size, size_t& offset,
                                                uint64_t maxTextBytes = maxPayloadBytes);

    // The "Sec-WebSocket-Accept" value for a client's "sec-websocket-key", as received.
    static std::string acceptKey(std::string_view clientKey);
};

} // namespace loftsound
