#pragma once

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundCore/Wire/WSCodec.h"
#include "LoftsoundCore/Sync/SyncWire.h"

#include "Support/LoopbackSocket.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace loftsound::test {

// A device in Broadcast mode, as the tests and the benchmark need one: a blocking loopback client
// on "/ws-sync" that frames with the server's own WebSocket codec (masked, as a browser sends),
// and a device clock of its own that runs `offsetMs` away from the host clock and drifts by
// `driftPpm`. It estimates the host clock from "sync"/"syncAck" probes the way a page does: the
// probe with the smallest round trip wins.
class SyncTestClient {
public:
    struct Message {
        WebSocketOpcode opcode = WebSocketOpcode::text;
        std::vector<uint8_t> payload;
        nlohmann::json json;                  // text messages
        std::optional<SyncWire::Header> sync; // binary sync packets
        double stamp() const { return sync ? sync->stampMs : std::numeric_limits<double>::quiet_NaN(); }
        std::string type() const { return json.is_object() ? json.value("type", "") : ""; }
        // Frames of wire-format PCM carried by a type-1 packet.
        size_t pcmFrames() const {
            return payload.size() > SyncWire::headerBytes ? (payload.size() - SyncWire::headerBytes) / 4 : 0;
        }
    };

    explicit SyncTestClient(double offsetMs = 0, double driftPpm = 0)
        : offsetMs_(offsetMs), drift_(driftPpm / 1e6), startHostMs_(HostClock::nowMs()) {}
    ~SyncTestClient() { close(); }
    SyncTestClient(const SyncTestClient&) = delete;
    SyncTestClient& operator=(const SyncTestClient&) = delete;

    // `receiveBuffer` > 0 shrinks the socket's receive buffer first (a device that reads slowly).
    bool connect(uint16_t port, int receiveBuffer = 0) {
        fd_ = connectLoopback(port, receiveBuffer);
        return fd_ >= 0;
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The upgrade to "/ws-sync"; returns the answer's status line ("" when none came).
    std::string upgrade(const std::string& target = "/ws-sync") {
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        if (!sendRaw(request.data(), request.size())) return "";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto end = std::search(inbound_.begin(), inbound_.end(), headEnd, headEnd + 4);
            if (end != inbound_.end()) {
                std::string head(inbound_.begin(), end);
                inbound_.erase(inbound_.begin(), end + 4);
                return head.substr(0, head.find("\r\n"));
            }
            if (!readSome(deadline)) return std::string(inbound_.begin(), inbound_.end());
        }
    }
    bool connectSynced(uint16_t port, int receiveBuffer = 0) {
        return connect(port, receiveBuffer) && upgrade().find(" 101 ") != std::string::npos;
    }

    // One masked text frame, framed by the server's codec and then masked as a browser does.
    bool sendText(const std::string& text) {
        std::vector<uint8_t> frame;
        WSCodec::appendHeader(frame, WebSocketOpcode::text, text.size());
        frame[1] |= 0x80;
        const uint8_t mask[4] = {uint8_t(random_()), uint8_t(random_()), uint8_t(random_()),
                                 uint8_t(random_())};
        frame.insert(frame.end(), mask, mask + 4);
        for (size_t i = 0; i < text.size(); ++i)
            frame.push_back(uint8_t(text[i]) ^ mask[i % 4]);
        return sendRaw(frame.data(), frame.size());
    }
    bool send(const nlohmann::json& message) { return sendText(message.dump()); }
    bool join(const std::vector<std::string>& codecs = {"pcm"}, const std::string& deviceID = "",
              const std::optional<std::string>& name = std::nullopt) {
        nlohmann::json message = {{"type", "sync-join"}, {"codecs", codecs}};
        if (!deviceID.empty()) message["deviceId"] = deviceID;
        if (name) message["name"] = *name;
        return send(message);
    }

    // The next message (probe answers included); none when nothing came before the deadline or
    // the server closed the connection.
    std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!held_.empty()) {
            Message message = std::move(held_.front());
            held_.pop_front();
            return message;
        }
        return receive(std::chrono::steady_clock::now() + timeout);
    }
    // The next message whose "type" is `type` (earlier ones are dropped).
    std::optional<Message> nextText(const std::string& type,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            if (message->type() == type) return message;
        }
        return std::nullopt;
    }
    bool closedByPeer() const { return closed_; }
    // The socket, for a caller that drains many devices in one poll loop after their joins.
    int fd() const { return fd_; }

    // The device's own clock.
    double deviceNowMs() const {
        const double host = HostClock::nowMs();
        return host + offsetMs_ + (host - startHostMs_) * drift_;
    }
    // Sends `probes` clock probes one after another and keeps the estimate of the one with the
    // smallest round trip. Other messages that arrive meanwhile are kept for `next`.
    bool estimateHostClock(int probes = 8) {
        for (int i = 0; i < probes; ++i) {
            const double t0 = deviceNowMs();
            if (!send({{"type", "sync"}, {"t0", t0}})) return false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (;;) {
                auto message = receive(deadline);
                if (!message) return false;
                if (message->type() != "syncAck") {
                    held_.push_back(std::move(*message));
                    continue;
                }
                const double t3 = deviceNowMs();
                const double t1 = message->json.value("t1", 0.0), t2 = message->json.value("t2", 0.0);
                const double rtt = (t3 - t0) - (t2 - t1);
                if (rtt < bestRttMs_) {
                    bestRttMs_ = rtt;
                    hostMinusDeviceMs_ = ((t1 - t0) + (t2 - t3)) / 2;
                }
                break;
            }
        }
        return true;
    }
    // A device time read on the host clock through the estimate.
    double hostFromDevice(double deviceMs) const { return deviceMs + hostMinusDeviceMs_; }
    double bestRttMs() const { return bestRttMs_; }

private:
    static constexpr uint8_t headEnd[4] = {'\r', '\n', '\r', '\n'};

    bool sendRaw(const void* data, size_t size) { return sendAll(fd_, data, size); }

    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (closed_ || fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) return false;
        uint8_t chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        inbound_.insert(inbound_.end(), chunk, chunk + n);
        return true;
    }

    std::optional<Message> receive(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto frame = WSCodec::decode(inbound_)) {
                Message message;
                message.opcode = frame->opcode;
                message.payload = std::move(frame->payload);
                if (message.opcode == WebSocketOpcode::text)
                    message.json =
                        nlohmann::json::parse(message.payload.begin(), message.payload.end(), nullptr, false);
                else if (message.opcode == WebSocketOpcode::binary)
                    message.sync = SyncWire::readHeader(message.payload.data(), message.payload.size());
                return message;
            }
            if (!readSome(deadline)) return std::nullopt;
        }
    }

    int fd_ = -1;
    bool closed_ = false;
    std::vector<uint8_t> inbound_;
    std::deque<Message> held_;
    const double offsetMs_;
    const double drift_;
    const double startHostMs_;
    double bestRttMs_ = std::numeric_limits<double>::infinity();
    double hostMinusDeviceMs_ = 0;
    std::minstd_rand random_{std::random_device{}()};
};

} // namespace loftsound::test
