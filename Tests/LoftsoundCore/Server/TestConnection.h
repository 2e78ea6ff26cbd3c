#pragma once

#include "LoftsoundCore/Server/Server.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace loftsound::test {

// The WebSocket frames in `bytes`, as an endpoint's client is sent them (no handshake answer in
// front: the server writes that, not the endpoint).
inline std::vector<WebSocketFrame> webSocketFrames(const std::string& bytes) {
    std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    std::vector<WebSocketFrame> frames;
    while (auto frame = WSCodec::decode(buffer))
        frames.push_back(std::move(*frame));
    return frames;
}

// A connection without a socket: what the server sends is recorded, what the test feeds is
// handed to the server's queue as a read would be. Completions run at once unless held.
class TestConnection : public Connection {
public:
    explicit TestConnection(std::string peer = "::ffff:192.168.1.20") : peer_(std::move(peer)) {}

    void start(ReceiveHandler onReceive) override {
        std::lock_guard guard(lock_);
        handler_ = std::move(onReceive);
    }
    void send(SharedBytes bytes, SendCompletion completion) override {
        {
            std::lock_guard guard(lock_);
            sent_.insert(sent_.end(), bytes->begin(), bytes->end());
            ++sendCount_;
            if (holdCompletions_) {
                held_.push_back(std::move(completion));
                completion = {};
            }
        }
        changed_.notify_all();
        if (completion) completion({});
    }
    // Like a real connection, a close fails every send still held (each completion runs once).
    void cancel() override {
        std::vector<SendCompletion> held;
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
            held = std::exchange(held_, {});
        }
        changed_.notify_all();
        for (auto& completion : held)
            if (completion) completion(std::make_error_code(std::errc::operation_canceled));
    }
    std::string peerLabel() const override { return peer_; }
    uint16_t peerPort() const override { return 40000; }
    bool isTLS() const override { return false; }
    void setSendBufferSize(int) override {}
    size_t queuedBytes() const override { return 0; }

    // Hands bytes to the server as one read on its queue.
    void feed(Server& server, std::string bytes, bool endOfInput = false) {
        ReceiveHandler handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        server.queue().async([handler, bytes = std::move(bytes), endOfInput] {
            Received received;
            received.bytes.assign(bytes.begin(), bytes.end());
            received.isComplete = endOfInput;
            if (handler) handler(std::move(received));
        });
    }

    void holdCompletions() {
        std::lock_guard guard(lock_);
        holdCompletions_ = true;
    }

    // Completes every send held so far, as a socket that took their bytes at last.
    void releaseCompletions() {
        std::vector<SendCompletion> held;
        {
            std::lock_guard guard(lock_);
            holdCompletions_ = false;
            held = std::exchange(held_, {});
        }
        for (auto& completion : held)
            if (completion) completion({});
    }

    std::string sent() {
        std::lock_guard guard(lock_);
        return std::string(sent_.begin(), sent_.end());
    }
    // What was sent, taken apart into WebSocket frames (see webSocketFrames).
    std::vector<WebSocketFrame> sentFrames() { return webSocketFrames(sent()); }
    size_t sendCount() {
        std::lock_guard guard(lock_);
        return sendCount_;
    }
    bool cancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

    // Waits until `condition` (called under the connection's lock with the bytes sent so far and
    // the cancelled flag) holds, or the deadline passes.
    bool waitUntil(const std::function<bool(const std::string& sent, bool cancelled)>& condition,
                   std::chrono::seconds deadline = std::chrono::seconds(10)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(
            guard, deadline, [&] { return condition(std::string(sent_.begin(), sent_.end()), cancelled_); });
    }

private:
    const std::string peer_;
    std::mutex lock_;
    std::condition_variable changed_;
    ReceiveHandler handler_;
    std::vector<uint8_t> sent_;
    size_t sendCount_ = 0;
    bool holdCompletions_ = false;
    std::vector<SendCompletion> held_;
    bool cancelled_ = false;
};

} // namespace loftsound::test
