#include "LoftsoundCore/HTTPServer/Server.h"

#include "LoftsoundCore/Server/WSCodec.h"

#include <cstdio>

namespace loftsound {

// Runs on the sender thread for every processed chunk, in this fixed order.
void Server::consume(const PCMBuffer& chunk, double capturedAtMs) {
    broadcast(chunk);
    broadcastWebRTC(chunk);
    broadcastSync(chunk, capturedAtMs);
}

// Each frame is built once and shared by every member; sends only enqueue, and a slow member is
// throttled (and later evicted) on its own through its SendState.
void Server::deliverToAll(BroadcastGroup& group, const SharedBytes& frame) {
    for (const auto& member : group.snapshot())
        group.deliver(frame, member);
}

void Server::broadcast(const PCMBuffer& chunk) {
    if (pcmListeners_->count() == 0) return;
    // One binary frame: 8 zero bytes, then the chunk as the sender handed it. Built in place: the
    // chunk is copied once per chunk, not once into a payload and again into the frame.
    constexpr size_t prefixBytes = 8;
    auto frame = std::make_shared<std::vector<uint8_t>>();
    frame->reserve(WSCodec::maxHeaderBytes + prefixBytes + chunk.size());
    WSCodec::appendHeader(*frame, WebSocketOpcode::binary, prefixBytes + chunk.size());
    frame->insert(frame->end(), prefixBytes, 0);
    frame->insert(frame->end(), chunk.begin(), chunk.end());
    deliverToAll(*pcmListeners_, std::move(frame));
}

void Server::broadcastCompressed(const std::vector<uint8_t>& rawPacket) {
    if (talkListeners_->count() == 0) return;
    deliverToAll(*talkListeners_, std::make_shared<const std::vector<uint8_t>>(
                                      WSCodec::encode(WebSocketOpcode::binary, rawPacket)));
}

void Server::broadcastAAC(const std::vector<uint8_t>& adtsPacket) {
    if (aacStreams_->count() == 0) return;
    // One HTTP/1.1 chunk: the size in lower-case hex, CR LF, the packet, CR LF.
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", adtsPacket.size());
    auto chunk = std::make_shared<std::vector<uint8_t>>();
    chunk->reserve(size_t(length) + adtsPacket.size() + 2);
    chunk->insert(chunk->end(), size, size + length);
    chunk->insert(chunk->end(), adtsPacket.begin(), adtsPacket.end());
    chunk->push_back('\r');
    chunk->push_back('\n');
    deliverToAll(*aacStreams_, std::move(chunk));
}

} // namespace loftsound
