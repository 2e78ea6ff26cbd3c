#pragma once

#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/Endpoint.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loftsound::test {

// What a server does for an endpoint, without a server: a queue of its own, the log kept, text
// frames written to the client's connection, removals recorded (the client stays connected). HTTP
// answers are not this host's business.
class TestEndpointHost final : public EndpointHost {
public:
    explicit TestEndpointHost(std::string queueLabel = "endpoint.test") : queue_(std::move(queueLabel)) {}

    SerialQueue& queue() override { return queue_; }
    void log(const std::string& message) override {
        std::lock_guard guard(lock_);
        lines_.push_back(message);
    }
    void sendText(const std::shared_ptr<ServerClient>& client, const std::vector<uint8_t>& payload) override {
        client->connection->send(
            std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(WebSocketOpcode::text, payload)));
    }
    void respond(const std::shared_ptr<ServerClient>&, const std::optional<std::vector<uint8_t>>&, const std::string&,
                 const std::string&, const std::optional<std::string>&, bool) override {}
    void respondBusy(const std::shared_ptr<ServerClient>&) override {}
    void holdAsStream(const std::shared_ptr<ServerClient>&, Endpoint&) override {}
    bool isConnected(const ServerClient&) override { return true; }
    void remove(const std::shared_ptr<ServerClient>& client) override {
        std::lock_guard guard(lock_);
        removed_.push_back(client->identity);
    }
    void evict(const std::shared_ptr<ServerClient>&) override {}

    std::vector<uint64_t> removed() {
        std::lock_guard guard(lock_);
        return removed_;
    }

private:
    SerialQueue queue_;
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::vector<uint64_t> removed_;
};

} // namespace loftsound::test
