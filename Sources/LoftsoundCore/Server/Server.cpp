#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundCore/Gala/GalaRoutes.h"
#include "LoftsoundCore/Server/AudioListeners.h"
#include "LoftsoundCore/Server/PageAddress.h"
#include "LoftsoundCore/Server/WebAssets.h"
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/Listener.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace loftsound {

namespace {

// The address the per-peer cap counts a peer by: an IPv4 address whole, an IPv6 address by its
// /64 (a single host on an IPv6 network commands a whole /64). Empty for a peer the cap exempts:
// loopback (when `exemptLoopback`) and peers whose address is unknown.
std::string peerKey(const std::string& label, bool exemptLoopback) {
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET6, label.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        } else {
            if (exemptLoopback && IN6_IS_ADDR_LOOPBACK(&v6)) return {};
            char text[INET6_ADDRSTRLEN] = {};
            std::memset(v6.s6_addr + 8, 0, 8);
            ::inet_ntop(AF_INET6, &v6, text, sizeof text);
            return std::string(text) + "/64";
        }
    } else if (::inet_pton(AF_INET, label.c_str(), &v4) != 1) {
        return {};
    }
    if (exemptLoopback && (ntohl(v4.s_addr) >> 24) == 127) return {};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
}

} // namespace

std::shared_ptr<Server> Server::make(uint16_t httpPort, uint16_t httpsPort, TLSIdentity identity,
                                     std::optional<std::vector<uint8_t>> caDER,
                                     std::shared_ptr<PairingStore> pairing, MicAudioHandler onMicAudio) {
    std::shared_ptr<Server> server(new Server(httpPort, httpsPort, std::move(identity), std::move(caDER),
                                              std::move(pairing), std::move(onMicAudio)));
    server->audio_ = std::make_shared<AudioListeners>(server);
    server->add(server->audio_);
    server->addSoundOutput(server->audio_);
    server->broadcast_ = std::make_shared<BroadcastMode>(server);
    server->add(server->broadcast_);
    server->addSoundOutput(server->broadcast_);
    // Read and hashed once per server, and so once per engine start: "/info" only reads it.
    server->assetsVersion_ = WebAssets::version();
    return server;
}

Server::Server(uint16_t httpPort, uint16_t httpsPort, TLSIdentity identity,
               std::optional<std::vector<uint8_t>> caDER, std::shared_ptr<PairingStore> pairing,
               MicAudioHandler onMicAudio)
    : httpPort_(httpPort), httpsPort_(httpsPort), identity_(std::move(identity)), caDER_(std::move(caDER)),
      pairing_(std::move(pairing)), onMicAudio_(std::move(onMicAudio)),
      queue_(std::make_shared<SerialQueue>("loftsound.server")),
      network_(std::make_shared<SerialQueue>("loftsound.network")),
      connections_(std::make_shared<ConnectionTracker>()) {
    // One thread per core but one (the real-time sender and the encoders need one), at most eight:
    // past that, the sends of one fan-out contend for the same few cores anyway.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::clamp(cores - 1, 1u, 8u);
    networkThreads_.push_back(network_);
    for (unsigned i = 1; i < threads; ++i)
        networkThreads_.push_back(std::make_shared<SerialQueue>("loftsound.net." + std::to_string(i)));
}

Server::~Server() {
    stop();
}

// Runs on the delivering thread (an output's, the AAC worker's, an encoder's), which must neither write
// the log nor touch the registry: both happen on the queue. Until the removal has run, every
// further delivery to the client decides `evict` again and is logged again.
void Server::evict(const std::shared_ptr<ServerClient>& client) {
    std::weak_ptr<Server> weak = weak_from_this();
    queue_->async([weak, client] {
        auto server = weak.lock();
        if (!server) return;
        server->log(client->peerLabel + " evicted: not draining its socket");
        server->remove(client);
    });
}

void Server::add(std::shared_ptr<Endpoint> endpoint) {
    endpoints_.push_back(std::move(endpoint));
}

void Server::addEventRoutes(std::shared_ptr<GalaRoutes> routes) {
    galaRoutes_ = routes;
    add(std::move(routes));
}

Endpoint* Server::endpointFor(std::string_view path) const {
    for (const auto& endpoint : endpoints_)
        for (const auto& owned : endpoint->paths())
            if (owned == path) return endpoint.get();
    return audio_.get();
}

int Server::count(std::string_view name) {
    int sum = 0;
    for (const auto& endpoint : endpoints_)
        for (const auto& one : endpoint->counts())
            if (one.name == name) sum += one.value;
    return sum;
}

std::optional<uint16_t> Server::linkHTTPPort() const {
    if (standardHTTPUp_) return std::nullopt;
    return httpPort_;
}

std::optional<uint16_t> Server::linkHTTPSPort() const {
    if (standardHTTPSUp_) return std::nullopt;
    return httpsPort_;
}

std::string Server::assetsVersion() const {
    return assetsVersion_;
}

std::optional<std::string> Server::pageURL(const std::optional<std::string>& hostHeader, bool https,
                                           std::string_view target) const {
    return PageAddress{linkHTTPPort(), linkHTTPSPort()}.url(hostHeader, https, target);
}

int Server::listenerCount() {
    return int(audio_->pcm().count());
}
int Server::aacListenerCount() {
    return int(audio_->aac().count());
}
int Server::talkListenerCount() {
    return int(audio_->talk().count());
}

void Server::log(const std::string& message) {
    if (!verbose) return;
    if (printsLines) {
        std::string line = "[http] " + message + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (logHandler) logHandler(message);
}

// MARK: connections

void Server::accept(std::shared_ptr<Connection> connection, bool tls, bool standardPort) {
    auto client = std::make_shared<ServerClient>(std::move(connection), tls, standardPort);
    if (isStopped_) {
        client->connection->cancel();
        return;
    }
    const std::string key = peerKey(client->peerLabel, exemptLoopbackPeers);
    if (!key.empty()) {
        size_t& open = clientsByPeer_[key];
        if (open >= maxConnectionsPerPeer) {
            // One line per burst, not one per refusal: logged again once the peer fell below the cap.
            if (peersRefused_.insert(key).second)
                log(client->peerLabel + " refused: " + std::to_string(open) + " connections open from " +
                    key);
            client->connection->abort();
            return;
        }
        ++open;
        client->peerKey = key;
    }
    clients_[client->identity] = client;
    awaitHead(client, idleDeadline, "no request arrived in time");
    std::weak_ptr<Server> weak = weak_from_this();
    std::weak_ptr<ServerClient> weakClient = client;
    client->connection->start([weak, weakClient](Connection::Received&& received) {
        auto server = weak.lock();
        auto client = weakClient.lock();
        if (server && client) server->receive(client, std::move(received));
    });
}

void Server::receive(const std::shared_ptr<ServerClient>& client, Connection::Received&& received) {
    if (!received.bytes.empty() && isRegistered(*client)) {
        // An admitted body arrives within what was counted for it from its head, and a refused one
        // is passed over as it arrives: neither is cut off here.
        const size_t after = client->inbound.size() + received.bytes.size();
        const size_t growth = client->reading == ServerClient::Reading::refusedBody ? 0
                              : after > client->inboundCounted            ? after - client->inboundCounted
                                                                          : 0;
        if (inboundBytes_ + growth > maxBufferedInboundBytes) {
            log(client->peerLabel + " dropped: the server holds too much unread input");
            remove(client);
            return;
        }
        client->inbound.insert(client->inbound.end(), received.bytes.begin(), received.bytes.end());
        if (!client->headStarted && client->reading == ServerClient::Reading::head) {
            client->headStarted = true;
            awaitHead(client, headDeadline, "the request head did not arrive in time");
        }
        readInbound(client);
        if (isRegistered(*client)) compactInbound(*client);
    }
    // The connection reports its end (peer finished, read error, cancelled) through the same
    // handler, once; bytes that came with it were handled first.
    if (received.isComplete || received.error) remove(client);
}

void Server::readInbound(const std::shared_ptr<ServerClient>& client) {
    if (client->role == Role::http) {
        if (client->reading != ServerClient::Reading::answered) handleHTTPBytes(client);
        if (!isRegistered(*client)) return;
        // An answered connection reads no HTTP any more: what follows the request is dropped
        // while the answer goes out and the connection closes.
        if (client->role == Role::http && client->reading == ServerClient::Reading::answered)
            client->inboundOffset = client->inbound.size();
    }
    if (client->role == Role::stream) {
        // A stream takes no further requests: input after the one that started it ends it.
        if (client->inboundOffset < client->inbound.size()) {
            log(client->peerLabel + " closed: input on an AAC stream");
            remove(client);
        }
        return;
    }
    // A WebSocket, also when the upgrade request came with the first frames in the same read.
    if (client->role != Role::http) handleWebSocketBytes(client);
}

void Server::compactInbound(ServerClient& client) {
    if (client.inboundOffset >= client.inbound.size()) {
        client.inbound.clear();
        client.inboundOffset = 0;
    } else if (client.inboundOffset > 0) {
        client.inbound.erase(client.inbound.begin(),
                             client.inbound.begin() + ptrdiff_t(client.inboundOffset));
        client.inboundOffset = 0;
    }
    // A buffer that once held a large frame does not keep its capacity for the connection's life.
    // (A body admitted whole keeps the room made for it.)
    const size_t counted = std::max(client.inbound.size(), client.bodyReserved);
    if (client.inbound.capacity() > 4 * counted + 65536) client.inbound.shrink_to_fit();
    inboundBytes_ = inboundBytes_ - client.inboundCounted + counted;
    client.inboundCounted = counted;
}

// One timer per connection until its head is read: the idle limit from the accept, replaced by the
// head's own limit at the first byte.
void Server::awaitHead(const std::shared_ptr<ServerClient>& client, std::chrono::milliseconds limit,
                       const char* reason) {
    clearHeadDeadline(*client);
    std::weak_ptr<Server> weak = weak_from_this();
    std::weak_ptr<ServerClient> weakClient = client;
    client->headDeadline = queue_->after(limit, [weak, weakClient, reason] {
        auto server = weak.lock();
        auto client = weakClient.lock();
        if (!server || !client || client->role != Role::http ||
            client->reading != ServerClient::Reading::head)
            return;
        server->log(client->peerLabel + " dropped: " + reason);
        server->remove(client);
    });
}

void Server::clearHeadDeadline(ServerClient& client) {
    if (!client.headDeadline) return;
    client.headDeadline->cancel();
    client.headDeadline.reset();
}

bool Server::isRegistered(const ServerClient& client) const {
    return clients_.count(client.identity) != 0;
}

void Server::setRole(const std::shared_ptr<ServerClient>& client, Role role) {
    client->role = role;
}

void Server::remove(const std::shared_ptr<ServerClient>& client) {
    auto found = clients_.find(client->identity);
    if (found == clients_.end()) return;
    clients_.erase(found);
    if (!client->peerKey.empty()) {
        const auto peer = clientsByPeer_.find(client->peerKey);
        if (peer != clientsByPeer_.end() && --peer->second == 0) clientsByPeer_.erase(peer);
        peersRefused_.erase(client->peerKey);
    }
    inboundBytes_ -= client->inboundCounted;
    client->inboundCounted = 0;
    client->bodyReserved = 0;
    client->inbound = {};
    client->inboundOffset = 0;
    client->pendingRequest.reset();
    if (client->bodyDeadline) {
        client->bodyDeadline->cancel();
        client->bodyDeadline.reset();
    }
    clearHeadDeadline(*client);
    {
        std::lock_guard guard(client->pingLock);
        client->owedPong.reset();
    }
    for (const auto& endpoint : endpoints_)
        endpoint->goodbye(client);
    client->connection->cancel();
}

// MARK: timers

void Server::sendPings() {
    const double now = HostClock::nowMs();
    const auto frame =
        std::make_shared<const std::vector<uint8_t>>(WSCodec::encode(WebSocketOpcode::ping, ""));
    for (const auto& [identity, client] : clients_) {
        if (client->role == Role::http || client->role == Role::stream) continue;
        {
            std::lock_guard guard(client->pingLock);
            client->lastPingSentAtMs = now;
        }
        client->connection->send(frame);
    }
}

// MARK: statistics

Server::NetworkHealth Server::takeNetworkHealth() {
    NetworkHealth health;
    for (const auto& member : audio_->pcm().snapshot()) {
        const SendState::Health one = member->sendState.takeHealth();
        health.maxPendingBytes = std::max(health.maxPendingBytes, one.peakPending);
        health.dropped += one.dropped;
    }
    return health;
}

std::vector<Server::ClientPing> Server::currentPings() {
    return queue_->syncResult([this] {
        std::map<std::string, std::optional<double>> table;
        for (const auto& [identity, client] : clients_) {
            if (client->role == Role::http || client->role == Role::stream) continue;
            std::optional<double> rtt;
            {
                std::lock_guard guard(client->pingLock);
                rtt = client->lastRTTMs;
            }
            std::optional<double>& entry = table[client->peerLabel];
            if (rtt && (!entry || *rtt < *entry)) entry = rtt;
        }
        std::vector<ClientPing> rows;
        for (auto& [label, rtt] : table)
            rows.push_back({label, rtt});
        return rows;
    });
}

// MARK: web files

std::optional<std::string> Server::contentType(std::string_view ofWebAsset) {
    return WebAssets::contentType(ofWebAsset);
}

std::optional<std::string> Server::asset(std::string_view name) {
    return WebAssets::asset(name);
}

std::vector<std::string> Server::webAssetNames() {
    return WebAssets::names();
}

} // namespace loftsound
