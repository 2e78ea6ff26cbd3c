// The WebSocket decoder as the session layer drives it: client frames arrive in reads of any size
// and are taken off the front one at a time. Besides the sanitizers' findings, the frames (or the
// size error) must not depend on the read boundaries, and every frame the server would send back
// with its payload must decode to the same frame.
//
// Input: the first byte is the read size (0: everything in one read), the rest is the stream.

#include "FuzzReads.h"

#include "LoftsoundCore/Wire/WSCodec.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace loftsound;
using fuzz::check;
using fuzz::Step;

namespace {

void roundTrip(const WebSocketFrame& frame) {
    std::vector<uint8_t> encoded = WSCodec::encode(frame.opcode, frame.payload);
    const auto decoded = WSCodec::decode(encoded);
    check(decoded && encoded.empty());
    check(decoded->opcode == frame.opcode && decoded->payload == frame.payload);
}

// Every frame (and a final size error) decoded from `stream` read `readSize` bytes at a time.
std::vector<std::string> readStream(const uint8_t* stream, size_t size, size_t readSize) {
    std::vector<std::string> frames;
    std::vector<uint8_t> buffer;
    fuzz::readInPieces(stream, size, readSize, buffer, [&](std::vector<uint8_t>& input) {
        std::optional<WebSocketFrame> frame;
        try {
            frame = WSCodec::decode(input);
        } catch (const WebSocketError& error) {
            check(error.announcedLength() < 0 ||
                  uint64_t(error.announcedLength()) > WSCodec::maxPayloadBytes);
            frames.push_back("too large " + std::to_string(error.announcedLength()));
            return Step::stop;
        }
        if (!frame) return Step::needMore;
        check(frame->payload.size() <= WSCodec::maxPayloadBytes);
        roundTrip(*frame);
        frames.push_back(std::to_string(int(frame->opcode)) + ":" +
                         std::string(frame->payload.begin(), frame->payload.end()));
        return Step::took;
    });
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::checkSameInPieces(data, size, readStream);
    if (size == 0) return 0;
    // The handshake answer for whatever key a client sends: 20 bytes of SHA-1 in Base64.
    const std::string key(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 64));
    check(WSCodec::acceptKey(key).size() == 28);
    return 0;
}
