#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundCore/Wire/TextDecoding.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace loftsound {

namespace {

SharedBytes shared(std::vector<uint8_t> bytes) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

} // namespace

void Server::sendText(const std::shared_ptr<ServerClient>& client, const std::vector<uint8_t>& payload) {
    client->connection->send(shared(WSCodec::encode(WebSocketOpcode::text, payload)));
}

void Server::upgradeToWebSocket(const std::shared_ptr<ServerClient>& client, const std::string& key,
                                const std::string& path, bool subprotocol) {
    // Every path is an endpoint's: the server's own listeners own those no other endpoint does.
    Endpoint* const endpoint = endpointFor(path);
    if (auto refusal = endpoint->refusal(path)) {
        sendAndClose(client, std::vector<uint8_t>(refusal->begin(), refusal->end()));
        return;
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\n"
                         "Upgrade: websocket\r\n"
                         "Connection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         WSCodec::acceptKey(key) + "\r\n";
    if (subprotocol) answer += "Sec-WebSocket-Protocol: loftsound.v1\r\n";
    answer += "\r\n";
    client->connection->send(shared(std::vector<uint8_t>(answer.begin(), answer.end())));
    setRole(client, Role::webSocket);
    client->endpoint = endpoint;
    // The welcome goes out before the client joins its group: it is always its first frame.
    endpoint->welcome(client, path);
}

// Frames are taken at the input's offset; the consumed front is cut off once, after the read.
void Server::handleWebSocketBytes(const std::shared_ptr<ServerClient>& client) {
    while (isRegistered(*client)) {
        std::optional<WebSocketFrame> frame;
        try {
            frame = WSCodec::decode(client->inbound.data(), client->inbound.size(), client->inboundOffset,
                                    maxTextMessageBytes);
        } catch (const WebSocketError& error) {
            log(client->peerLabel + " closed: " + error.what());
            remove(client);
            return;
        }
        if (!frame) {
            sendOwedPong(client);
            return;
        }
        switch (frame->opcode) {
        case WebSocketOpcode::text:
            handleMessage(frame->payload, client);
            break;
        case WebSocketOpcode::binary:
            // Every binary frame from a page is phone-microphone audio, whatever its role.
            if (onMicAudio_) onMicAudio_(frame->payload);
            break;
        case WebSocketOpcode::close:
            remove(client);
            return;
        case WebSocketOpcode::ping: {
            // Only the latest ping is owed a pong; it goes out once the read is taken apart.
            std::lock_guard guard(client->pingLock);
            client->owedPong = std::move(frame->payload);
            break;
        }
        case WebSocketOpcode::pong: {
            std::lock_guard guard(client->pingLock);
            if (client->lastPingSentAtMs > 0)
                client->lastRTTMs = HostClock::nowMs() - client->lastPingSentAtMs;
            break;
        }
        case WebSocketOpcode::continuation:
            break;
        }
    }
}

// At most one pong waits for the socket at a time, counted in the client's send accounting like any
// frame; a later ping replaces the payload still owed. A peer that keeps pinging while its pong has
// not been taken for `pongDeadline` does not read what it is sent: it is evicted.
void Server::sendOwedPong(const std::shared_ptr<ServerClient>& client) {
    std::vector<uint8_t> payload;
    bool evict = false;
    {
        std::lock_guard guard(client->pingLock);
        if (!client->owedPong) return;
        if (client->pongQueued) {
            evict = HostClock::nowMs() - client->pongQueuedAtMs > double(pongDeadline.count());
            if (!evict) return; // sent when the queued one is taken
        } else {
            payload = std::move(*client->owedPong);
            client->owedPong.reset();
            client->pongQueued = true;
            client->pongQueuedAtMs = HostClock::nowMs();
        }
    }
    if (evict) {
        log(client->peerLabel + " evicted: not reading its pongs");
        remove(client);
        return;
    }
    auto frame = shared(WSCodec::encode(WebSocketOpcode::pong, payload));
    const auto bytes = int64_t(frame->size());
    // Part of the client's backlog, which its group's limits judge.
    client->sendState.add(bytes);
    std::weak_ptr<Server> weak = weak_from_this();
    std::weak_ptr<ServerClient> weakClient = client;
    client->connection->send(std::move(frame), [weak, weakClient, bytes](const std::error_code& error) {
        auto client = weakClient.lock();
        if (!client) return;
        client->sendState.complete(bytes);
        bool owed = false;
        {
            std::lock_guard guard(client->pingLock);
            client->pongQueued = false;
            owed = client->owedPong.has_value();
        }
        auto server = weak.lock();
        if (!owed || error || !server) return;
        server->queue_->async([weak, weakClient] {
            auto server = weak.lock();
            auto client = weakClient.lock();
            if (server && client && server->isRegistered(*client)) server->sendOwedPong(client);
        });
    });
}

void Server::handleMessage(const std::vector<uint8_t>& payload, const std::shared_ptr<ServerClient>& client) {
    // Nesting is bounded before any tree is built: a deep message would cost far more than its bytes.
    const nlohmann::json json = JSONMessage::nestingDepth(payload) <= maxMessageDepth
                                    ? nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false)
                                    : nlohmann::json(nlohmann::json::value_t::discarded);
    const bool usable =
        json.is_object() && !json.empty() && json.contains("type") && json["type"].is_string();
    const std::string type = usable ? json["type"].get<std::string>() : "";

    if (!usable) {
        // Falls through to the log line below.
    } else if (type == "sync") {
        answerClockProbe(json, client);
        return;
    } else {
        for (const auto& endpoint : endpoints_)
            if (endpoint->answer(type, json, client)) return;
    }
    log("client: " + Log::escape(TextDecoding::utf8Lossy(payload, 400), 4096));
}

void Server::answerClockProbe(const nlohmann::json& probe, const std::shared_ptr<ServerClient>& client) {
    const auto t0 = probe.find("t0");
    if (t0 == probe.end() || !t0->is_number()) return;
    const double t1 = HostClock::nowMs();
    nlohmann::json answer = {{"type", "syncAck"}, {"t0", *t0}, {"t1", t1}};
    answer["t2"] = HostClock::nowMs();
    sendText(client, JSONMessage::encode(answer));
}

} // namespace loftsound
