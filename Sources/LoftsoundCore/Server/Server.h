#pragma once

#include "LoftsoundCore/Audio/PCMConsumer.h"
#include "LoftsoundCore/Audio/SoundOutput.h"
#include "LoftsoundCore/Server/AudioListeners.h"
#include "LoftsoundCore/Server/ServerError.h"
#include "LoftsoundCore/Security/TLSIdentity.h"
#include "LoftsoundCore/Wire/Backpressure.h"
#include "LoftsoundCore/Wire/BroadcastGroup.h"
#include "LoftsoundCore/Wire/Connection.h"
#include "LoftsoundCore/Wire/Endpoint.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Sync/BroadcastMode.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

class GalaRoutes;
class ConnectionTracker;
class Listener;
class PairingStore;
class QueueTimer;
class SerialQueue;
struct HTTPRequest;
class TLSContext;

// The one object that serves the local network while the engine runs: the HTTP and HTTPS
// listeners (and the standard ports 80 and 443 when free), every accepted connection, the fan-out
// groups through which audio reaches the pages, the route table with its pairing gate, and the
// WebSocket sessions. All connection work runs on its serial queue "loftsound.server". The
// features it serves are endpoints (Endpoint.h) given to it before it starts; it is their host.
// Those that take the sender's sound are its sound outputs too: the sender hands each chunk to the
// server, which hands it to each output's own thread (SoundOutput).
//
// Make it with `Server::make`: every callback holds it weakly. `start`, `stop` and `currentPings`
// block their caller and must not be called on the server's queue.
class Server final : public PCMConsumer, public EndpointHost, public std::enable_shared_from_this<Server> {
public:
    // Phone-microphone audio, mono S16LE at 48 kHz: each binary frame of a page's WebSocket, on the
    // server's queue, and each 10 ms block from the WebRTC pages, on the real-time playout thread,
    // so it must neither allocate nor block.
    using MicAudioHandler = std::function<void(std::span<const uint8_t>)>;
    using LogHandler = std::function<void(const std::string&)>;
    using Role = ServerClient::Role;
    using ServerError = loftsound::ServerError;

    struct ClientPing {
        std::string label;
        std::optional<double> rttMs;
    };

    struct NetworkHealth {
        int64_t maxPendingBytes = 0;
        int64_t dropped = 0;
    };

    static std::shared_ptr<Server> make(uint16_t httpPort, uint16_t httpsPort, TLSIdentity identity,
                                        std::optional<std::vector<uint8_t>> caDER,
                                        std::shared_ptr<PairingStore> pairing, MicAudioHandler onMicAudio);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Settings, set before `start`.
    std::atomic<bool> verbose{true};
    // Each line also on standard output with "[http] " in front. Off where standard output is
    // someone's terminal that shows other things (the application without a display): the lines
    // still reach `logHandler`.
    std::atomic<bool> printsLines{true};
    LogHandler logHandler;
    std::optional<uint16_t> standardHTTPPort = 80;
    std::optional<uint16_t> standardHTTPSPort = 443;
    std::atomic<bool> lowDataMode{false};

    // The input the server buffers across all its connections at most; a read that would pass it
    // ends its connection. A request body is admitted whole from its head, within this cap less a
    // sixteenth kept for heads and other input; a body that does not fit is read past and answered
    // "503 Service Unavailable" with Retry-After, so that an upload is never cut off unanswered.
    size_t maxBufferedInboundBytes = 64 * 1024 * 1024;
    // The Retry-After of those answers, in seconds.
    static constexpr int busyRetrySeconds = 2;
    // How long a request's body may take to arrive once its head has.
    std::chrono::milliseconds bodyDeadline{10000};
    // How long a request head may take from its first byte, and how long a connection may stay
    // silent before its first request; either ends the connection.
    std::chrono::milliseconds headDeadline{10000};
    std::chrono::milliseconds idleDeadline{30000};
    // Open connections per peer address (IPv6 peers counted by their /64); a connection past the
    // cap is closed at once. Loopback peers are exempt unless `exemptLoopbackPeers` is off.
    size_t maxConnectionsPerPeer = 64;
    bool exemptLoopbackPeers = true;
    // Open connections in all (handshakes and closing drains included); 0: the descriptor limit
    // less a reserve for files, pipes and the engine's other sockets, read at start.
    size_t maxConnections = 0;
    // The connections allowed in all for a process that may hold `descriptorLimit` descriptors.
    static size_t connectionCapFor(size_t descriptorLimit);
    // A peer whose pong has waited this long for its socket while it sends more pings is evicted,
    // like a throttled listener.
    std::chrono::milliseconds pongDeadline{10000};

    // The largest text message taken from a page (the message table's largest is a WebRTC answer
    // with its SDP, a few kilobytes) and the deepest JSON nesting read from one; a larger text frame
    // ends the session as soon as its header is read, a deeper message is ignored unparsed.
    static constexpr uint64_t maxTextMessageBytes = 65536;
    static constexpr int maxMessageDepth = 16;

    // Adds a feature's endpoint, before `start`. Its paths, messages and routes are offered to it
    // after those of the endpoints added before it.
    void add(std::shared_ptr<Endpoint> endpoint);
    // Adds the event edition's routes (an endpoint; "/info" names their store's revision).
    void addEventRoutes(std::shared_ptr<GalaRoutes> routes);
    // The sum of the endpoints' counts of that name (Endpoint::counts). Any thread.
    int count(std::string_view name);

    // Opens the listeners and the timers; returns once the HTTP listener is ready. Throws
    // ServerError when the HTTP port cannot be served (an HTTPS failure only logs and retries in
    // the background).
    void start();
    // Closes every listener and connection and stops the timers; blocks up to 2 s per listener.
    // Connections still in their TLS handshake or closing drain are aborted and waited for (up to
    // 3 s), so that none outlives the stop. Safe to call twice. A stopped server is not started again.
    void stop();

    bool standardHTTPUp() const { return standardHTTPUp_; }
    bool standardHTTPSUp() const { return standardHTTPSUp_; }
    uint16_t httpPort() const { return httpPort_; }
    uint16_t httpsPort() const { return httpsPort_; }
    // The ports links carry: absent when the standard port is served.
    std::optional<uint16_t> linkHTTPPort() const;
    std::optional<uint16_t> linkHTTPSPort() const;

    // The server's own listeners (AudioListeners): PCM, "/stream.aac" and talk.
    int listenerCount();
    int aacListenerCount();
    int talkListenerCount();
    NetworkHealth takeNetworkHealth();
    std::vector<ClientPing> currentPings();

    // One server log line: "[http] " + message on standard output, then the message to logHandler.
    void log(const std::string& message) override;

    // Adds a feature that takes the sender's sound: started now, stopped with the server. Before
    // `start`, from one thread at a time; the PCM listeners and Broadcast mode are added by `make`,
    // in that order, and at most two more may be.
    void addSoundOutput(std::shared_ptr<SoundOutput> output);
    // On the real-time sender thread: hands the chunk and its time to each sound output, in the
    // order they were added, and returns.
    void consume(const PCMBuffer& chunk, double capturedAtMs) override;
    // Waits until every sound output has delivered what `consume` handed it before the call
    // (tests, an orderly end); never from an output's own thread.
    void flushOutputs();
    // The server's own listeners: the PCM listeners, "/stream.aac" and the talk pages, which the
    // AAC worker delivers to.
    AudioListeners& audioListeners() { return *audio_; }

    // Broadcast mode and auto-sync: an endpoint of the server, made with it. The runtime and the
    // tests reach its controls and its hub here (see BroadcastMode.h): on their callers' threads,
    // never on the server's queue.
    BroadcastMode& broadcastMode() { return *broadcast_; }

    // The phone microphone's handler the server was made with (the WebRTC pages' too).
    const MicAudioHandler& micAudioHandler() const { return onMicAudio_; }

    // The route table's static helpers.
    static std::optional<std::string> contentType(std::string_view ofWebAsset);
    static std::optional<std::string> asset(std::string_view name);
    static std::vector<std::string> webAssetNames();
    // The web files' version, computed once when the server is made (one server per engine start).
    std::string assetsVersion() const;

    // The registry, on the server's queue.
    void remove(const std::shared_ptr<ServerClient>& client) override;

    // The address of `target` on this computer; absent for a Host or target that cannot safely
    // be written into a Location header.
    std::optional<std::string> pageURL(const std::optional<std::string>& hostHeader, bool https,
                                       std::string_view target) const;
    nlohmann::json info(const std::string& forPeer);

    // Whether an HTTPS identity was given (without one there is no HTTPS at all).
    bool hasIdentity() const { return bool(identity_); }
    // Whether HTTPS can be served: an identity was given and a TLS context was made from it at
    // start. "/health", the redirect to HTTPS and the listener retries follow this.
    bool servesTLS() const { return bool(tlsContext_); }

    // The server's queue ("loftsound.server"): connections, requests, joins and group upkeep.
    SerialQueue& queue() override { return *queue_; }
    // Registers an accepted connection and starts reading it. On the server's queue; the
    // listeners call it, and tests hand it connections of their own.
    void accept(std::shared_ptr<Connection> connection, bool tls, bool standardPort);

    // The endpoints' host (see EndpointHost).
    void sendText(const std::shared_ptr<ServerClient>& client, const std::vector<uint8_t>& payload) override;
    void respond(const std::shared_ptr<ServerClient>& client, const std::optional<std::vector<uint8_t>>& body,
                 const std::string& contentType, const std::string& status = "200 OK",
                 const std::optional<std::string>& setCookie = std::nullopt, bool crossOrigin = false) override;
    void respondBusy(const std::shared_ptr<ServerClient>& client) override;
    void holdAsStream(const std::shared_ptr<ServerClient>& client, Endpoint& owner) override;
    bool isConnected(const ServerClient& client) override { return isRegistered(client); }
    void evict(const std::shared_ptr<ServerClient>& client) override;

private:
    Server(uint16_t httpPort, uint16_t httpsPort, TLSIdentity identity,
           std::optional<std::vector<uint8_t>> caDER, std::shared_ptr<PairingStore> pairing,
           MicAudioHandler onMicAudio);
    // The sound outputs, in the order they were added. The sender reads the first
    // `soundOutputCount_` without a lock: a slot is filled before the count that shows it, and
    // never changed again.
    static constexpr size_t maxSoundOutputs = 4;
    std::array<std::shared_ptr<SoundOutput>, maxSoundOutputs> soundOutputs_;
    std::atomic<size_t> soundOutputCount_{0};
    void stopOutputs();

    // Listeners (Server+Listeners.cpp).
    // Opens one listener and keeps it; false when the server stopped meanwhile (the listener is
    // closed again). Throws ServerError.
    bool startListener(uint16_t port, bool tls, bool standardPort);
    void startListenerRetrying(uint16_t port, bool tls);
    bool startStandardListener(std::optional<uint16_t> port, bool tls);
    void retryHTTPSListenerUntilFree();
    bool isStoppedSync();
    void startTimers();
    std::vector<std::shared_ptr<Listener>> stopOnQueue();
    void closeListeners(std::vector<std::shared_ptr<Listener>> listeners);

    // Connections (Server.cpp).
    void receive(const std::shared_ptr<ServerClient>& client, Connection::Received&& received);
    void readInbound(const std::shared_ptr<ServerClient>& client);
    void compactInbound(ServerClient& client);
    bool isRegistered(const ServerClient& client) const;
    // Gives the client its new role (its endpoint's groups are that endpoint's).
    void setRole(const std::shared_ptr<ServerClient>& client, Role role);
    void sendPings();
    void awaitHead(const std::shared_ptr<ServerClient>& client, std::chrono::milliseconds limit,
                   const char* reason);
    void clearHeadDeadline(ServerClient& client);
    void sendOwedPong(const std::shared_ptr<ServerClient>& client);

    // HTTP (Server+HTTP.cpp).
    void handleHTTPBytes(const std::shared_ptr<ServerClient>& client);
    // The body a request may bring, decided from its head alone: none for a request that is
    // answered without one (every request but those of a served route that reads its body and
    // that passed the gate).
    std::optional<int64_t> bodyLimit(const HTTPRequest& head) const;
    void awaitBody(const std::shared_ptr<ServerClient>& client);
    void dispatch(const std::shared_ptr<ServerClient>& client, HTTPRequest request);
    // Admits a body of `length` bytes into the input cap as a whole (see maxBufferedInboundBytes).
    bool reserveBody(ServerClient& client, size_t length);
    // Passes over the arrived part of a refused body; answers once all of it has arrived.
    void passRefusedBody(const std::shared_ptr<ServerClient>& client);
    void respondRedirect(const std::shared_ptr<ServerClient>& client, const std::string& location,
                         const std::optional<std::string>& setCookie);
    void sendAndClose(const std::shared_ptr<ServerClient>& client, std::vector<uint8_t> bytes);

    // Routes (Server+Routes.cpp).
    void handle(HTTPRequest&& request, const std::shared_ptr<ServerClient>& client);
    void handlePairSubmission(const HTTPRequest& request, const std::shared_ptr<ServerClient>& client);

    // Whether the request passes the pairing gate (open access, a credential or the link token).
    bool passesGate(const HTTPRequest& request) const;

    // WebSocket sessions (Server+WebSocket.cpp).
    void upgradeToWebSocket(const std::shared_ptr<ServerClient>& client, const std::string& key,
                            const std::string& path, bool subprotocol);
    void handleWebSocketBytes(const std::shared_ptr<ServerClient>& client);
    void handleMessage(const std::vector<uint8_t>& payload, const std::shared_ptr<ServerClient>& client);
    void answerClockProbe(const nlohmann::json& probe, const std::shared_ptr<ServerClient>& client);

    // The endpoint that owns WebSocket path `path`: the server's own listeners own every path no
    // other endpoint does (a PCM listener).
    Endpoint* endpointFor(std::string_view path) const;

    // The features, in the order they were added; fixed before start.
    std::vector<std::shared_ptr<Endpoint>> endpoints_;
    // The event routes among them, if added.
    std::shared_ptr<GalaRoutes> galaRoutes_;

    // Fixed at construction.
    const uint16_t httpPort_;
    const uint16_t httpsPort_;
    const TLSIdentity identity_;
    // The identity loaded for the TLS listeners at start; absent (with the reason) when it could
    // not be loaded, in which case every TLS listener fails to open.
    std::shared_ptr<TLSContext> tlsContext_;
    std::string tlsContextError_;
    const std::optional<std::vector<uint8_t>> caDER_;
    const std::shared_ptr<PairingStore> pairing_;
    const MicAudioHandler onMicAudio_;
    std::shared_ptr<SerialQueue> queue_;
    // The network threads: every socket operation and send completion of this server. The
    // listeners accept on `network_`; connections are spread over `networkThreads_` (which holds
    // `network_` first), a fixed pool sized from the core count.
    std::shared_ptr<SerialQueue> network_;
    std::vector<std::shared_ptr<SerialQueue>> networkThreads_;
    // Every socket connection of the listeners, from the accept to the end of its drain.
    const std::shared_ptr<ConnectionTracker> connections_;

    // The cap on open connections in force, fixed at start (see maxConnections).
    size_t connectionCap_ = 0;
    std::atomic<bool> standardHTTPUp_{false};
    std::atomic<bool> standardHTTPSUp_{false};

    // Owned by the queue.
    std::map<uint64_t, std::shared_ptr<ServerClient>> clients_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    bool isStopped_ = false;
    // The input buffered across all clients (the sum of their `inboundCounted`).
    size_t inboundBytes_ = 0;
    // Open clients per peer key (see ServerClient::peerKey).
    std::map<std::string, size_t> clientsByPeer_;
    // Peers refused since they last fell below the cap (one log line per burst).
    std::set<std::string> peersRefused_;
    std::shared_ptr<QueueTimer> pingTimer_;
    // Runs the HTTPS retries, which block while a listener opens.
    std::mutex retryLock_;
    std::unique_ptr<SerialQueue> retryQueue_;
    bool retryStopped_ = false;
    std::string assetsVersion_;

    // The server's own listeners (the first endpoint).
    std::shared_ptr<AudioListeners> audio_;

    // Broadcast mode, an endpoint and a sound output made with the server.
    std::shared_ptr<BroadcastMode> broadcast_;
};

} // namespace loftsound
