/*
 * Writes and reads WebSocket frames and computes the handshake's accept value. Decoding works from
 * the front of the input: it learns the length, refuses an oversized frame, and only then waits
 * for the mask key and payload. Until a whole frame is there the caller's position stays put, so
 * the caller adds more input and calls again from the same place.
 */
#include "LoftsoundCore/Wire/WSCodec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace loftsound {

// Values are listed one by one because a cast alone would also accept numbers that the enum does
// not name.
std::optional<WebSocketOpcode> webSocketOpcode(uint8_t rawValue) {
    switch (rawValue) {
    case 0:
    case 1:
    case 2:
    case 8:
    case 9:
    case 10:
        return WebSocketOpcode(rawValue);
    default:
        return std::nullopt;
    }
}

WebSocketError::WebSocketError(int64_t announcedLength)
    : std::runtime_error("WebSocket frame too large: " + std::to_string(announcedLength) + " bytes"),
      announcedLength_(announcedLength) {}

std::vector<uint8_t> WSCodec::encode(WebSocketOpcode opcode, const uint8_t* payload, size_t size) {
    std::vector<uint8_t> frame;
    frame.reserve(size + maxHeaderBytes);
    appendHeader(frame, opcode, size);
    if (size > 0) frame.insert(frame.end(), payload, payload + size);
    return frame;
}

void WSCodec::appendHeader(std::vector<uint8_t>& frame, WebSocketOpcode opcode, size_t size) {
    // The top bit marks the frame as final; a text frame therefore starts with 0x81.
    frame.push_back(uint8_t(0x80 | uint8_t(opcode)));
    // The shortest length form that fits is used, as the protocol demands. A size of 300 is
    // written as 126, 0x01, 0x2C, and 65536 is the first to take the eight-byte form.
    if (size <= 125) {
        frame.push_back(uint8_t(size));
    } else if (size <= 65535) {
        frame.push_back(126);
        frame.push_back(uint8_t(size >> 8));
        frame.push_back(uint8_t(size));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(uint8_t(uint64_t(size) >> shift));
    }
}

std::optional<WebSocketFrame> WSCodec::decode(std::vector<uint8_t>& buffer) {
    size_t offset = 0;
    auto frame = decode(buffer.data(), buffer.size(), offset);
    // Erasing shifts the remaining bytes forward on each frame; the overload with an offset avoids
    // that when one read holds many frames.
    if (frame) buffer.erase(buffer.begin(), buffer.begin() + ptrdiff_t(offset));
    return frame;
}

std::optional<WebSocketFrame> WSCodec::decode(const uint8_t* data, size_t size, size_t& offset,
                                              uint64_t maxTextBytes) {
    if (offset > size) return std::nullopt;
    const uint8_t* buffer = data + offset;
    const size_t available = size - offset;
    if (available < 2) return std::nullopt;
    const uint8_t b0 = buffer[0];
    const uint8_t b1 = buffer[1];
    const bool masked = (b1 & 0x80) != 0;
    const WebSocketOpcode opcode = webSocketOpcode(b0 & 0x0F).value_or(WebSocketOpcode::binary);
    // The low seven bits are the length itself up to 125; 126 and 127 announce a two-byte or
    // eight-byte big-endian length after them.
    uint64_t length = b1 & 0x7F;
    size_t header = 2;
    if (length == 127) {
        if (available < 10) return std::nullopt;
        length = 0;
        for (size_t i = 2; i < 10; ++i)
            length = (length << 8) | buffer[i];
        header = 10;
    } else if (length == 126) {
        if (available < 4) return std::nullopt;
        length = (uint64_t(buffer[2]) << 8) | buffer[3];
        header = 4;
    }
    // Checked before any payload is awaited, so a peer cannot make us buffer a huge frame.
    if ((length >> 63) != 0 || length > maxPayloadBytes ||
        (opcode == WebSocketOpcode::text && length > maxTextBytes))
        throw WebSocketError(int64_t(length));
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
        if (available < header + 4) return std::nullopt;
        for (size_t i = 0; i < 4; ++i)
            key[i] = buffer[header + i];
        header += 4;
    }
    // The sum cannot overflow, since the length has already been held to the cap.
    if (available < header + length) return std::nullopt;

    WebSocketFrame frame;
    frame.payload.assign(buffer + header, buffer + header + length);
    // The mask repeats every four bytes, counted from the start of the payload: byte 5 is undone
    // with key[1].
    if (masked)
        for (size_t i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] ^= key[i % 4];
    // Advanced only after the payload has been copied, so an exception from the allocation leaves
    // the caller's position unchanged.
    offset += header + size_t(length);
    // Reserved opcodes are read as binary; the session layer decides what to do with them.
    frame.opcode = opcode;
    return frame;
}

std::string WSCodec::acceptKey(std::string_view clientKey) {
    // The key is hashed as the text that was sent, without decoding its base64 first.
    std::string input(clientKey);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 unavailable");
    // SHA-1's 20 bytes become 28 characters, and EVP_EncodeBlock adds a terminating zero, so 29
    // bytes are written; the returned count leaves out the zero.
    unsigned char encoded[64];
    const int encodedLength = EVP_EncodeBlock(encoded, digest, int(digestLength));
    return std::string(reinterpret_cast<const char*>(encoded), size_t(encodedLength));
}

} // namespace loftsound
