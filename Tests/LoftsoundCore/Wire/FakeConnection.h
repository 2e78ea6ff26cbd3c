/*
 * Replaces the network with a list guarded by lock_: a send stays pending for its caller until a
 * test takes it out and calls its completion. queuedBytes stays 0 however much waits, so code that
 * reads it sees no backlog here.
 */
#pragma once

#include "LoftsoundCore/Wire/Connection.h"

#include <mutex>
#include <utility>
#include <vector>

namespace loftsound::test {

// A connection that records what is sent and keeps the completions until the test runs them.
class FakeConnection : public Connection {
public:
    struct Sent {
        SharedBytes bytes;
        SendCompletion completion;
    };

    void start(ReceiveHandler) override {}
    void send(SharedBytes bytes, SendCompletion completion) override {
        std::lock_guard guard(lock_);
        sent_.push_back({std::move(bytes), std::move(completion)});
    }
    void cancel() override { cancelled_ = true; }
    std::string peerLabel() const override { return "::ffff:127.0.0.1"; }
    uint16_t peerPort() const override { return 40000; }
    bool isTLS() const override { return false; }
    void setSendBufferSize(int) override {}
    size_t queuedBytes() const override { return 0; }

    std::vector<Sent> takeSent() {
        std::lock_guard guard(lock_);
        // The exchange hands out each send once. Completions called after this returns may send
        // again without deadlocking on lock_.
        return std::exchange(sent_, {});
    }
    size_t sentCount() {
        std::lock_guard guard(lock_);
        return sent_.size();
    }
    bool cancelled_ = false;

private:
    std::mutex lock_;
    std::vector<Sent> sent_;
};

} // namespace loftsound::test
