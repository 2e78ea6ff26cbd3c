#pragma once

#include "LoftsoundPlatform/PILock.h"
#include "LoftsoundCore/Wire/HTTPRequest.h"
#include "LoftsoundCore/Wire/SendState.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

class Connection;
class Endpoint;
class QueueTimer;

// One accepted connection as the server sees it. Shared between the registry, the groups and
// pending send completions. `connection`, `peerLabel`, `isTLS`, `onStandardPort`, `identity` and
// `sendState` never change after construction; `role`, `endpoint`, `endpointState` and the input
// fields belong to the server's queue; the ping fields are guarded by `pingLock`.
class ServerClient {
public:
    // `webSocket` and `stream`: a session of `endpoint`, one of the features the server composes.
    enum class Role { http, webSocket, stream };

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
    // The endpoint whose session the connection became (none while it reads HTTP). The server
    // holds its endpoints for as long as it has clients; set on the server's queue.
    Endpoint* endpoint = nullptr;
    // What that endpoint keeps for this connection, of the endpoint's own type; set on the
    // server's queue when it is welcomed, and gone with the connection.
    std::shared_ptr<void> endpointState;

    // Input not yet consumed: `inbound` from `inboundOffset` on. Readers advance the offset; the
    // consumed front is cut off once per read, so no read costs more than its own bytes.
    std::vector<uint8_t> inbound;
    size_t inboundOffset = 0;
    // How far past `inboundOffset` the HTTP reader has already searched for the end of a head.
    size_t inboundScanned = 0;
    // The bytes the server counts against its cap on buffered input: `inbound`'s, or the whole
    // body admitted while it arrives (`bodyReserved`), whichever is more.
    size_t inboundCounted = 0;
    size_t bodyReserved = 0;

    // Where an HTTP connection is: reading a head, awaiting the body of `pendingRequest`, passing
    // over the body of a request refused for want of room (answered once it has all arrived), or
    // answered (it reads no HTTP any more: the answer closes it, or it became a stream or a
    // WebSocket).
    enum class Reading { head, body, refusedBody, answered };
    Reading reading = Reading::head;
    std::optional<HTTPRequest> pendingRequest;
    int64_t pendingBodyBytes = 0;
    std::shared_ptr<QueueTimer> bodyDeadline;
    // Until the head is read: first the idle limit of a connection that sent nothing, then, from
    // its first byte on, the limit of an unfinished head.
    std::shared_ptr<QueueTimer> headDeadline;
    bool headStarted = false;
    // The peer's address as the per-peer cap counts it (empty: not counted).
    std::string peerKey;

    PILock pingLock;
    double lastPingSentAtMs = 0;
    std::optional<double> lastRTTMs;
    // The pong owed for the latest ping the peer sent (earlier ones are owed none), and whether a
    // pong is still waiting for the socket, since when. At most one pong is queued at a time.
    std::optional<std::vector<uint8_t>> owedPong;
    bool pongQueued = false;
    double pongQueuedAtMs = 0;

    // The client id other components key by: `identity` in decimal.
    std::string clientId() const { return std::to_string(identity); }
};

const char* toString(ServerClient::Role role);

} // namespace loftsound
