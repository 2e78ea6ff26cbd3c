#pragma once

#include "LoftsoundCore/Audio/PCMConsumer.h"
#include "LoftsoundCore/HTTPServer/ServerError.h"
#include "LoftsoundCore/Security/TLSIdentity.h"
#include "LoftsoundCore/Server/Backpressure.h"
#include "LoftsoundCore/Server/BroadcastGroup.h"
#include "LoftsoundCore/Server/Connection.h"
#include "LoftsoundCore/Server/ServerClient.h"
#include "LoftsoundCore/Sync/SyncHub.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

class GalaStore;
class Listener;
class PairingStore;
class WebRTCTransport;
class QueueTimer;
class SerialQueue;
struct HTTPRequest;
class TLSContext;

// The one object that serves the local network while the engine runs: the HTTP and HTTPS
// listeners (and the standard ports 80 and 443 when free), every accepted connection, the fan-out
// groups through which audio reaches the pages, the route table with its pairing gate, and the
// WebSocket sessions. All connection work runs on its serial queue "loftsound.server"; audio comes
// in on the sender thread and the AAC worker's thread and is delivered from there.
//
// Make it with `Server::make`: every callback holds it weakly. `start`, `stop` and `currentPings`
// block their caller and must not be called on the server's queue.
class Server final : public PCMConsumer, public std::enable_shared_from_this<Server> {
public:
    using MicAudioHandler = std::function<void(const std::vector<uint8_t>&)>;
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
    LogHandler logHandler;
    std::optional<uint16_t> standardHTTPPort = 80;
    std::optional<uint16_t> standardHTTPSPort = 443;
    std::atomic<bool> lowDataMode{false};
    // The event store in the event edition (its routes answer "not found" without one).
    std::shared_ptr<GalaStore> gala;

    // Opens the listeners and the timers; returns once the HTTP listener is ready. Throws
    // ServerError when the HTTP port cannot be served (an HTTPS failure only logs and retries in
    // the background).
    void start();
    // Closes every listener and connection and stops the timers; blocks up to 2 s per listener.
    // Safe to call twice. A stopped server is not started again.
    void stop();

    bool standardHTTPUp() const { return standardHTTPUp_; }
    bool standardHTTPSUp() const { return standardHTTPSUp_; }
    uint16_t httpPort() const { return httpPort_; }
    uint16_t httpsPort() const { return httpsPort_; }
    // The ports links carry: absent when the standard port is served.
    std::optional<uint16_t> linkHTTPPort() const;
    std::optional<uint16_t> linkHTTPSPort() const;

    int listenerCount();
    int aacListenerCount();
    int talkListenerCount();
    int videoListenerCount();
    int syncListenerCount();
    NetworkHealth takeNetworkHealth();
    std::vector<ClientPing> currentPings();

    // One server log line: "[http] " + message on standard output, then the message to logHandler.
    void log(const std::string& message);

    // Audio delivery (sender thread for PCM, the AAC worker's thread for the AAC paths).
    void consume(const PCMBuffer& chunk, double capturedAtMs) override;
    void broadcast(const PCMBuffer& chunk);
    void broadcastWebRTC(const PCMBuffer& chunk);
    void broadcastAAC(const std::vector<uint8_t>& adtsPacket);
    void broadcastCompressed(const std::vector<uint8_t>& rawPacket);

    // Broadcast mode (Server+Sync.cpp), called by the runtime and auto-sync on their own threads,
    // never on the server's queue. Turning it off removes every "/ws-sync" client; a delay or codec
    // change welcomes every synced listener again (new hello and backlog), one at a time, so the
    // sender thread never waits for more than one listener's welcome.
    SyncHub& syncHub() { return *syncHub_; }
    void setSyncEnabled(bool on);
    void setSyncDelay(int64_t ms);
    void setSyncCodec(const std::string& codec);
    void syncTighten();
    // Clamped to a whole millisecond within ±1000, stored for the listener's device and sent to
    // every connection of that device; nothing happens for a listener without a device id.
    void setSyncLatency(double ms, const std::string& listenerID);
    // The runtime's switch, which logs; auto-sync's switch with its slots, which does not.
    void setSyncTest(bool on);
    void setSyncTest(bool on, std::optional<std::map<std::string, int>> slotByDevice);

    // The route table's static helpers.
    static std::optional<std::string> contentType(std::string_view ofWebAsset);
    static std::optional<std::string> asset(std::string_view name);
    static std::vector<std::string> webAssetNames();
    // The web files' version, computed once when the server is made (one server per engine start).
    std::string assetsVersion() const;

    // Registry and groups, on the server's queue.
    void remove(const std::shared_ptr<ServerClient>& client);
    void refreshGroup(Role role);

    // The address of `target` on this computer; absent for a Host or target that cannot safely
    // be written into a Location header.
    std::optional<std::string> pageURL(const std::optional<std::string>& hostHeader, bool https,
                                       std::string_view target) const;
    nlohmann::json info(const std::string& forPeer);

    // Whether an HTTPS identity was given (without one there is no HTTPS at all).
    bool hasIdentity() const { return bool(identity_); }

    // The server's queue ("loftsound.server"): connections, requests, joins and group upkeep.
    SerialQueue& queue() { return *queue_; }
    // Registers an accepted connection and starts reading it. On the server's queue; the
    // listeners call it, and tests hand it connections of their own.
    void accept(std::shared_ptr<Connection> connection, bool tls, bool standardPort);

    // The wire strings, fixed by the pages.
    static std::vector<uint8_t> pcmHello();
    static std::vector<uint8_t> talkHello();
    static constexpr std::string_view conflictAnswer =
        "HTTP/1.1 409 Conflict\r\nContent-Length: 8\r\nConnection: close\r\n\r\nsync off";

    // The groups' limits.
    static constexpr Backpressure pcmLimits{192000, 57600, 10};
    static constexpr Backpressure aacLimits{262144, 49152, 30};
    static constexpr Backpressure talkLimits{4000, 1600, 10};
    static constexpr Backpressure videoLimits{196608, 32768, 10};
    static constexpr Backpressure syncLimits{67108864, 16777216, 30};

private:
    Server(uint16_t httpPort, uint16_t httpsPort, TLSIdentity identity,
           std::optional<std::vector<uint8_t>> caDER, std::shared_ptr<PairingStore> pairing,
           MicAudioHandler onMicAudio);
    void makeGroups();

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
    void sendPings();
    void sendAlive();
    BroadcastGroup* group(Role role);
    void onEvicted(const std::shared_ptr<ServerClient>& client);

    // HTTP (Server+HTTP.cpp).
    void handleHTTPBytes(const std::shared_ptr<ServerClient>& client);
    void respond(const std::shared_ptr<ServerClient>& client, const std::optional<std::vector<uint8_t>>& body,
                 const std::string& contentType, const std::string& status = "200 OK",
                 const std::optional<std::string>& setCookie = std::nullopt, bool crossOrigin = false);
    void respondRedirect(const std::shared_ptr<ServerClient>& client, const std::string& location,
                         const std::optional<std::string>& setCookie);
    void sendAndClose(const std::shared_ptr<ServerClient>& client, std::vector<uint8_t> bytes);

    // Routes (Server+Routes.cpp).
    void handle(const HTTPRequest& request, const std::shared_ptr<ServerClient>& client);
    void handlePairSubmission(const HTTPRequest& request, const std::shared_ptr<ServerClient>& client);
    void startAACStream(const std::shared_ptr<ServerClient>& client);

    // The event routes (Server+Gala.cpp).
    void handleGala(const HTTPRequest& request, const std::shared_ptr<ServerClient>& client);
    // The largest body read for a request head: the event uploads' limits only in the event edition
    // and only for a request that the pairing gate lets through; 4096 bytes otherwise.
    int64_t bodyLimit(std::string_view head) const;
    // Whether the pairing gate lets a request with this head through (open access, a credential,
    // or the link token).
    bool passesGate(const HTTPRequest& head) const;

    // WebSocket sessions (Server+WebSocket.cpp).
    void upgradeToWebSocket(const std::shared_ptr<ServerClient>& client, const std::string& key,
                            const std::string& path, bool subprotocol);
    void handleWebSocketBytes(const std::shared_ptr<ServerClient>& client);
    void handleMessage(const std::vector<uint8_t>& payload, const std::shared_ptr<ServerClient>& client);
    void answerClockProbe(const nlohmann::json& probe, const std::shared_ptr<ServerClient>& client);
    void sendAndCloseConflict(const std::shared_ptr<ServerClient>& client);
    void sendText(const std::shared_ptr<ServerClient>& client, const std::vector<uint8_t>& payload);

    // Delivery of one frame to every member of a group (Server+Audio.cpp).
    void deliverToAll(BroadcastGroup& group, const SharedBytes& frame);

    // Where synced playback, video and WebRTC plug in (Server+Seams.cpp). Until those exist,
    // synced playback is off and no video tier or WebRTC session is ever made.
    bool syncEnabled() const;
    std::optional<double> syncDelayMs() const;
    void broadcastSync(const PCMBuffer& chunk, double drainHostMs);
    void refreshSyncListeners();
    void refreshVideoViewers();
    void removeSyncListener(const std::shared_ptr<ServerClient>& client);
    void removeWebRTCSession(const std::shared_ptr<ServerClient>& client);
    void joinSync(const std::shared_ptr<ServerClient>& client, const nlohmann::json& json);
    void handleSyncMessage(const std::string& type, const nlohmann::json& json,
                           const std::shared_ptr<ServerClient>& client);
    void logSyncDiagnostics(const std::shared_ptr<ServerClient>& client, const nlohmann::json& json);
    void welcomeVideoViewer(const std::shared_ptr<ServerClient>& client);
    void requestVideoKeyframe(const std::shared_ptr<ServerClient>& client);
    void assignVideoTier(const std::shared_ptr<ServerClient>& client, const nlohmann::json& caps);
    void selectVideoWindow(uint32_t window);
    void beginWebRTCSession(const std::shared_ptr<ServerClient>& client, bool wantsVideo);
    void setRemoteAnswer(const std::string& clientID, const std::string& sdp);
    void addRemoteICECandidate(const std::string& clientID, const std::string& candidate,
                               int32_t sdpMLineIndex, const std::optional<std::string>& sdpMid);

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
    // The network thread: every socket operation and send completion of this server.
    std::shared_ptr<SerialQueue> network_;

    std::atomic<bool> standardHTTPUp_{false};
    std::atomic<bool> standardHTTPSUp_{false};

    // Owned by the queue.
    std::map<uint64_t, std::shared_ptr<ServerClient>> clients_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    bool isStopped_ = false;
    std::shared_ptr<QueueTimer> pingTimer_;
    std::shared_ptr<QueueTimer> aliveTimer_;
    // Runs the HTTPS retries, which block while a listener opens.
    std::mutex retryLock_;
    std::unique_ptr<SerialQueue> retryQueue_;
    bool retryStopped_ = false;
    std::string assetsVersion_;

    // Fan-out groups, each with its own lock.
    std::unique_ptr<BroadcastGroup> pcmListeners_;
    std::unique_ptr<BroadcastGroup> aacStreams_;
    std::unique_ptr<BroadcastGroup> talkListeners_;
    std::unique_ptr<BroadcastGroup> videoViewers_;
    std::unique_ptr<BroadcastGroup> syncListeners_;

    // Broadcast mode (Server+Sync.cpp).
    void publishSync(const SharedBytes& frame, const std::string& codec, double macMs);
    void welcomeSyncListener(const std::shared_ptr<ServerClient>& client, bool onlyIfMember);
    void welcomeAllSyncListeners();
    void answerSyncReference(const std::shared_ptr<ServerClient>& client);
    void restartSyncTimeline();
    const std::shared_ptr<SyncHub> syncHub_ = std::make_shared<SyncHub>();
    // Serialises welcomes; taken before the sync group's lock, never by the sender.
    std::mutex syncWelcomeLock_;
    // Listeners being welcomed: their live packets wait here (under the sync group's lock) while
    // their hello and backlog are handed over outside it.
    std::map<uint64_t, std::vector<SharedBytes>> syncWelcoming_;
    // Set when Broadcast mode is switched on: the sender starts a fresh time line.
    std::atomic<bool> syncTimelineStale_{true};
    SyncHub::AACEmit syncAACEmit_; // the sender thread's
    // Clients with a reference packet not yet taken by their socket: one at a time each.
    std::mutex syncReferenceLock_;
    std::set<uint64_t> syncReferenceOutstanding_;

    // Guards the video fields that the video tiers will add.
    std::mutex videoLock_;
    std::set<uint64_t> videoAwaitingKeyframe_;

    // The WebRTC side (Server+WebRTC.cpp), made on the server's queue at the first offer request and
    // read by the sender thread.
    std::shared_ptr<WebRTCTransport> webrtcTransport();
    std::atomic<std::shared_ptr<WebRTCTransport>> webrtc_;
};

} // namespace loftsound
