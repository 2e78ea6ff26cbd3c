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
    // One binary frame: 8 zero bytes, then the chunk as the sender handed it.
    std::vector<uint8_t> payload(8 + chunk.size(), 0);
    std::copy(chunk.begin(), chunk.end(), payload.begin() + 8);
    deliverToAll(*pcmListeners_, std::make_shared<const std::vector<uint8_t>>(
                                     WSCodec::encode(WebSocketOpcode::binary, payload)));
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
