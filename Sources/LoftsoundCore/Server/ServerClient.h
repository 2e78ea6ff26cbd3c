#pragma once

#include "LoftsoundCore/Platform/PILock.h"
#include "LoftsoundCore/Server/SendState.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

class Connection;

// One accepted connection as the server sees it. Shared between the registry, the groups and
// pending send completions. `connection`, `peerLabel`, `isTLS`, `onStandardPort`, `identity` and
// `sendState` never change after construction; `role`, `inbound`, `inboundScanned` and `sync`
// belong to the server's queue; the ping fields are guarded by `pingLock`.
class ServerClient {
public:
    enum class Role { http, pcmListener, talkListener, videoViewer, syncListener, aacStream, micUplink };

    struct SyncMembership {
        std::string codec = "pcm";
        std::vector<std::string> decodableCodecs{"pcm"};
        bool wantsVideo = false;
        bool welcomed = false;
        std::chrono::system_clock::time_point diagnosticsLoggedAt =
            std::chrono::system_clock::time_point::min();
    };

    ServerClient(std::shared_ptr<Connection> connection, bool isTLS, bool onStandardPort);
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    const std::shared_ptr<Connection> connection;
    const std::string peerLabel;
    const bool isTLS;
    const bool onStandardPort;
    // A number unique among live clients (never reused in a process); the registry's key.
    const uint64_t identity;
    SendState sendState;
    Role role = Role::http;
    std::vector<uint8_t> inbound;
    // How far the HTTP reader has already searched `inbound` for the end of a head.
    size_t inboundScanned = 0;
    SyncMembership sync;

    PILock pingLock;
    double lastPingSentAtMs = 0;
    std::optional<double> lastRTTMs;

    // The client id other components key by: `identity` in decimal.
    std::string clientId() const { return std::to_string(identity); }
};

const char* toString(ServerClient::Role role);

} // namespace loftsound
