#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

class Endpoint;
class SerialQueue;
class ServerClient;
struct HTTPRequest;

// What the server does for its endpoints: the few things a feature needs of the connections it
// does not own. Every call is made on the server's queue unless it says otherwise.
class EndpointHost {
public:
    virtual ~EndpointHost() = default;

    // The server's serial queue ("loftsound.server"): connections, requests, welcomes, group upkeep.
    virtual SerialQueue& queue() = 0;
    // One server log line. Any thread but a real-time one.
    virtual void log(const std::string& message) = 0;

    // One WebSocket text frame, outside the send accounting (never counted, dropped or a cause of
    // eviction). Any thread.
    virtual void sendText(const std::shared_ptr<ServerClient>& client, const std::vector<uint8_t>& payload) = 0;
    // An HTTP answer that closes the connection once it is written (`crossOrigin`: readable by
    // pages of any origin).
    virtual void respond(const std::shared_ptr<ServerClient>& client, const std::optional<std::vector<uint8_t>>& body,
                         const std::string& contentType, const std::string& status = "200 OK",
                         const std::optional<std::string>& setCookie = std::nullopt, bool crossOrigin = false) = 0;
    // "503 Service Unavailable" with Retry-After: no room for the request now.
    virtual void respondBusy(const std::shared_ptr<ServerClient>& client) = 0;
    // The answered request's connection stays open as `owner`'s stream (an answer of unbounded
    // length, such as "/stream.aac"): input that follows ends it, and `owner` is told goodbye.
    virtual void holdAsStream(const std::shared_ptr<ServerClient>& client, Endpoint& owner) = 0;

    // Whether the client is still connected (it leaves the registry when it goes).
    virtual bool isConnected(const ServerClient& client) = 0;
    // Ends the client's connection; every endpoint is told goodbye.
    virtual void remove(const std::shared_ptr<ServerClient>& client) = 0;
    // A member that does not drain its socket: logged and removed on the queue. Any thread (the
    // delivering one: a real-time sender, an encoder).
    virtual void evict(const std::shared_ptr<ServerClient>& client) = 0;
};

// One feature's sessions on the server: the WebSocket paths it owns and the clients that came in
// on them (its groups and its state per client), the text messages it answers, and the HTTP
// routes it answers past the pairing gate. The server keeps the listeners, the connections, the
// parsing, the gate and the route table, and offers each endpoint what is its own.
//
// Every call but `stopping` is made on the server's queue.
class Endpoint {
public:
    virtual ~Endpoint() = default;

    // The WebSocket paths whose upgrades are this endpoint's.
    virtual std::vector<std::string> paths() const { return {}; }
    // Whether an upgrade on `path` is admitted now; else the whole HTTP answer it gets instead,
    // after which the connection closes (Broadcast mode, switched off, answers 409 "sync off").
    virtual std::optional<std::string> refusal(std::string_view path) {
        (void)path;
        return std::nullopt;
    }
    // A client upgraded on one of `paths`: its 101 answer is queued and it is this endpoint's.
    // The welcome (hello, backlog) goes out before the client joins its group, so that its first
    // frames are always the welcome's.
    virtual void welcome(const std::shared_ptr<ServerClient>& client, std::string_view path) {
        (void)client, (void)path;
    }

    // A text message of type `type` from `client`, which may belong to any endpoint; true when
    // this endpoint answered it (the others are not asked). An endpoint answers its own clients'
    // messages, and may answer any page's (the WebRTC signalling does).
    virtual bool answer(std::string_view type, const nlohmann::json& message,
                        const std::shared_ptr<ServerClient>& client) {
        (void)type, (void)message, (void)client;
        return false;
    }

    // A client left: closed, evicted, or gone with an error. Told to every endpoint (a client of
    // one may hold state in another, such as a WebRTC session or a video tier); one an endpoint
    // does not know is ignored.
    virtual void goodbye(const std::shared_ptr<ServerClient>& client) { (void)client; }

    // Whether the HTTP route `path` is this endpoint's; asked for requests that passed the gate.
    virtual bool routes(std::string_view path) const {
        (void)path;
        return false;
    }
    // The body a request of one of its routes may bring, decided from its head alone (none: the
    // request is answered without reading one).
    virtual std::optional<int64_t> bodyLimit(const HTTPRequest& head) const {
        (void)head;
        return std::nullopt;
    }
    // One request of its routes, with its body; the endpoint answers it through the host.
    virtual void handle(HTTPRequest&& request, const std::shared_ptr<ServerClient>& client) {
        (void)request, (void)client;
    }

    // Its counts, by name, for "/health" and the runtime's statistics. Any thread.
    struct Count {
        std::string_view name;
        int value = 0;
    };
    virtual std::vector<Count> counts() { return {}; }

    // The server stops. `stopping` first, on the caller's thread while every client is still
    // there (work that must end before they go ends here, and may wait); `stopped` on the queue
    // once every connection is cancelled: no goodbyes come, the endpoint drops its members and
    // ends its timers and capture. A second stop calls both again.
    virtual void stopping() {}
    virtual void stopped() {}
};

} // namespace loftsound
