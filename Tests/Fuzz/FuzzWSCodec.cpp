// The WebSocket decoder as the session layer drives it: client frames arrive in reads of any size
// and are taken off the front one at a time. Besides the sanitizers' findings, the frames (or the
// size error) must not depend on the read boundaries, and every frame the server would send back
// with its payload must decode to the same frame.
//
// Input: the first byte is the read size (0: everything in one read), the rest is the stream.

#include "LoftsoundCore/Server/WSCodec.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace loftsound;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void roundTrip(const WebSocketFrame& frame) {
    std::vector<uint8_t> encoded = WSCodec::encode(frame.opcode, frame.payload);
    const auto decoded = WSCodec::decode(encoded);
    check(decoded && encoded.empty());
    check(decoded->opcode == frame.opcode && decoded->payload == frame.payload);
}

// Every frame (and a final size error) decoded from `stream` read `readSize` bytes at a time.
std::vector<std::string> read(const uint8_t* stream, size_t size, size_t readSize) {
    std::vector<std::string> frames;
    std::vector<uint8_t> buffer;
    size_t at = 0;
    while (at < size) {
        const size_t n = std::min(readSize, size - at);
        buffer.insert(buffer.end(), stream + at, stream + at + n);
        at += n;
        for (;;) {
            const size_t before = buffer.size();
            std::optional<WebSocketFrame> frame;
            try {
                frame = WSCodec::decode(buffer);
            } catch (const WebSocketError& error) {
                check(uint64_t(error.announcedLength()) > WSCodec::maxPayloadBytes ||
                      error.announcedLength() < 0);
                frames.push_back("too large " + std::to_string(error.announcedLength()));
                return frames;
            }
            if (!frame) {
                check(buffer.size() == before);
                break;
            }
            check(buffer.size() < before && frame->payload.size() <= WSCodec::maxPayloadBytes);
            roundTrip(*frame);
            frames.push_back(std::to_string(int(frame->opcode)) + ":" +
                             std::string(frame->payload.begin(), frame->payload.end()));
        }
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t readSize = data[0] == 0 ? size : data[0];
    check(read(data + 1, size - 1, size) == read(data + 1, size - 1, readSize));
    // The handshake answer for whatever key a client sends: 20 bytes of SHA-1 in Base64.
    const std::string key(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 64));
    check(WSCodec::acceptKey(key).size() == 28);
    return 0;
}
