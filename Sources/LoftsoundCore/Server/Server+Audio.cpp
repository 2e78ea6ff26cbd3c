#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/WebRTC/WebRTCSessions.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <cstdio>
#include <span>

namespace loftsound {

// Each output on a thread of its own, so that the real-time sender thread only copies: framing,
// the fan-out's locks and the Broadcast path's allocations happen on the output's thread. Each
// holds the server weakly, only while it delivers a chunk.
void Server::makeOutputs() {
    std::weak_ptr<Server> weak = weak_from_this();
    pcmOutput_ = std::make_unique<ChunkHandOff>("loftsound.pcm", [weak](const PCMBuffer& chunk, double) {
        if (auto server = weak.lock()) server->broadcast(chunk);
    });
    webrtcOutput_ = std::make_unique<ChunkHandOff>("loftsound.rtc", [weak](const PCMBuffer& chunk, double) {
        if (auto server = weak.lock()) server->broadcastWebRTC(chunk);
    });
    // The chunk's time is the sender's, carried through the ring: the time line follows when
    // the sound was handed over, not when this thread got to it.
    syncOutput_ = std::make_unique<ChunkHandOff>(
        "loftsound.bcast", [weak](const PCMBuffer& chunk, double capturedAtMs) {
            if (auto server = weak.lock()) server->broadcast_->broadcastSync(chunk, capturedAtMs);
        });
    for (ChunkHandOff* output : {pcmOutput_.get(), webrtcOutput_.get(), syncOutput_.get()})
        output->start();
}

void Server::stopOutputs() {
    for (ChunkHandOff* output : {pcmOutput_.get(), webrtcOutput_.get(), syncOutput_.get()})
        if (output) output->stop();
}

void Server::flushOutputs() {
    for (ChunkHandOff* output : {pcmOutput_.get(), webrtcOutput_.get(), syncOutput_.get()})
        output->flush();
}

// Runs on the sender thread for every processed chunk: copies it to each output, in this fixed
// order, and returns. Neither allocates nor waits on a lock that does not lend its priority.
void Server::consume(const PCMBuffer& chunk, double capturedAtMs) {
    pcmOutput_->consume(chunk, capturedAtMs);
    // Each wake-up of an output costs the sender a system call: an output with nothing to send to
    // (no WebRTC sessions, Broadcast mode off) is not woken.
    if (webrtcMade_.load(std::memory_order_acquire)) webrtcOutput_->consume(chunk, capturedAtMs);
    if (syncHub_->enabled()) syncOutput_->consume(chunk, capturedAtMs);
}

// Each frame is built once and shared by every member; sends only enqueue, and a slow member is
// throttled (and later evicted) on its own through its SendState.
void Server::deliverToAll(BroadcastGroup& group, const SharedBytes& frame) {
    group.deliverToAll(frame);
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

// Each packet is one HTTP/1.1 chunk (the size in lower-case hex, CR LF, the packet, CR LF); the
// chunks are gathered for `aacGatherInterval` and written to each stream together.
void Server::broadcastAAC(const std::vector<uint8_t>& adtsPacket) {
    if (aacStreams_->count() == 0) return;
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", adtsPacket.size());
    static constexpr uint8_t end[2] = {'\r', '\n'};
    const uint64_t began =
        aacStreams_->gather({std::span(reinterpret_cast<const uint8_t*>(size), size_t(length)),
                             std::span(adtsPacket), std::span(end)},
                            aacGatherInterval, SendState::nowNs());
    if (began == 0) return;
    // Packets normally end their own gathering; this ends one whose stream stopped meanwhile.
    std::weak_ptr<Server> weak = weak_from_this();
    queue_->after(2 * aacGatherInterval, [weak, began] {
        if (auto server = weak.lock()) server->aacStreams_->flushGathered(began);
    });
}

void Server::broadcastWebRTC(const PCMBuffer& chunk) {
    if (webrtc_) webrtc_->send(chunk.data(), chunk.size());
}

} // namespace loftsound
