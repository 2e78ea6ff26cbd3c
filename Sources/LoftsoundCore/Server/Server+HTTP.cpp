#include "LoftsoundCore/Server/Server.h"

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Wire/HTTPRequest.h"
#include "LoftsoundCore/Wire/HTTPResponse.h"

namespace loftsound {

// One request per connection: its route and gate are decided from the head, and only a request
// that may bring a body waits for it (within the body deadline). The answer closes the connection
// or turns it into a stream or a WebSocket, so nothing after the request is read as HTTP.
void Server::handleHTTPBytes(const std::shared_ptr<ServerClient>& client) {
    const std::string_view input(reinterpret_cast<const char*>(client->inbound.data()),
                                 client->inbound.size());
    if (client->reading == ServerClient::Reading::head) {
        HTTPHeadResult result = HTTPRequest::readHead(input, client->inboundOffset, client->inboundScanned);
        switch (result.status) {
        case HTTPHeadResult::Status::needMore:
            return;
        case HTTPHeadResult::Status::drop:
            remove(client);
            return;
        case HTTPHeadResult::Status::head:
            break;
        }
        client->inboundOffset += result.headBytes;
        clearHeadDeadline(*client);
        const std::optional<int64_t> limit = bodyLimit(*result.request);
        if (!limit) {
            dispatch(client, std::move(*result.request));
            return;
        }
        if (result.contentLength > *limit) {
            remove(client);
            return;
        }
        client->pendingBodyBytes = result.contentLength;
        if (reserveBody(*client, size_t(result.contentLength))) {
            client->pendingRequest = std::move(result.request);
            client->reading = ServerClient::Reading::body;
        } else {
            log(client->peerLabel + "  " + result.request->logDescription() +
                " -> 503: the server holds too much unread input");
            client->reading = ServerClient::Reading::refusedBody;
        }
    }
    if (client->reading == ServerClient::Reading::refusedBody) {
        passRefusedBody(client);
        return;
    }
    if (client->reading != ServerClient::Reading::body) return;
    const size_t available = client->inbound.size() - client->inboundOffset;
    if (available < size_t(client->pendingBodyBytes)) {
        if (!client->bodyDeadline) awaitBody(client);
        return;
    }
    HTTPRequest request = std::move(*client->pendingRequest);
    client->pendingRequest.reset();
    // The body is taken over, not copied: the buffer loses the head in front and whatever followed
    // the body (an answered connection reads nothing more), and becomes the request's.
    std::vector<uint8_t>& inbound = client->inbound;
    inbound.erase(inbound.begin(), inbound.begin() + ptrdiff_t(client->inboundOffset));
    inbound.resize(size_t(client->pendingBodyBytes));
    request.body = std::move(inbound);
    inbound = {};
    client->inboundOffset = 0;
    client->inboundScanned = 0;
    client->bodyReserved = 0;
    if (client->bodyDeadline) {
        client->bodyDeadline->cancel();
        client->bodyDeadline.reset();
    }
    dispatch(client, std::move(request));
}

bool Server::reserveBody(ServerClient& client, size_t length) {
    const size_t bodyCap = maxBufferedInboundBytes - maxBufferedInboundBytes / 16;
    // What the connection holds already (the head, part of the body) is counted: only the rest is
    // new.
    const size_t held = client.inboundCounted;
    const size_t added = length > held ? length - held : 0;
    if (added > 0 && inboundBytes_ + added > bodyCap) return false;
    client.bodyReserved = length;
    inboundBytes_ += added;
    client.inboundCounted = held + added;
    // Room for the whole body at once: growing by doubling would hold up to twice what is counted.
    client.inbound.reserve(client.inbound.size() - client.inboundOffset + length);
    return true;
}

void Server::passRefusedBody(const std::shared_ptr<ServerClient>& client) {
    const size_t available = client->inbound.size() - client->inboundOffset;
    const size_t passed = std::min(available, size_t(client->pendingBodyBytes));
    client->inboundOffset += passed;
    client->pendingBodyBytes -= int64_t(passed);
    if (client->pendingBodyBytes > 0) {
        if (!client->bodyDeadline) awaitBody(client);
        return;
    }
    if (client->bodyDeadline) {
        client->bodyDeadline->cancel();
        client->bodyDeadline.reset();
    }
    client->reading = ServerClient::Reading::answered;
    respondBusy(client);
}

void Server::respondBusy(const std::shared_ptr<ServerClient>& client) {
    HTTPResponse::Options options;
    options.contentType = "application/json";
    options.status = "503 Service Unavailable";
    options.crossOrigin = true;
    options.isTLS = client->isTLS;
    options.retryAfterSeconds = busyRetrySeconds;
    static const std::string body = R"({"ok":false,"reason":"busy"})";
    sendAndClose(client, HTTPResponse::build(std::vector<uint8_t>(body.begin(), body.end()), options));
}

void Server::dispatch(const std::shared_ptr<ServerClient>& client, HTTPRequest request) {
    client->reading = ServerClient::Reading::answered;
    handle(std::move(request), client);
}

std::optional<int64_t> Server::bodyLimit(const HTTPRequest& head) const {
    if (head.method != "POST") return std::nullopt;
    // Before the gate: pairing and the error reports of paired pages, both small.
    if (head.path == "/pair" || head.path == "/client-log")
        return HTTPRequest::bodyLimit("POST " + head.path);
    // The endpoints' routes, only for a request the gate lets in.
    for (const auto& endpoint : endpoints_)
        if (endpoint->routes(head.path)) return passesGate(head) ? endpoint->bodyLimit(head) : std::nullopt;
    return std::nullopt;
}

void Server::awaitBody(const std::shared_ptr<ServerClient>& client) {
    std::weak_ptr<Server> weak = weak_from_this();
    std::weak_ptr<ServerClient> weakClient = client;
    client->bodyDeadline = queue_->after(bodyDeadline, [weak, weakClient] {
        auto server = weak.lock();
        auto client = weakClient.lock();
        if (!server || !client) return;
        if (client->reading == ServerClient::Reading::refusedBody) {
            // Refused already: the answer goes out now rather than after a body that lingers.
            client->bodyDeadline.reset();
            client->reading = ServerClient::Reading::answered;
            server->respondBusy(client);
            return;
        }
        if (client->reading != ServerClient::Reading::body) return;
        server->log(client->peerLabel + " dropped: the request body did not arrive in time");
        server->remove(client);
    });
}

void Server::respond(const std::shared_ptr<ServerClient>& client,
                     const std::optional<std::vector<uint8_t>>& body, const std::string& contentType,
                     const std::string& status, const std::optional<std::string>& setCookie,
                     bool crossOrigin) {
    HTTPResponse::Options options;
    options.contentType = contentType;
    options.status = status;
    options.setCookie = setCookie;
    options.crossOrigin = crossOrigin;
    options.isTLS = client->isTLS;
    sendAndClose(client, HTTPResponse::build(body, options));
}

void Server::respondRedirect(const std::shared_ptr<ServerClient>& client, const std::string& location,
                             const std::optional<std::string>& setCookie) {
    sendAndClose(client, HTTPResponse::redirect(location, setCookie));
}

void Server::sendAndClose(const std::shared_ptr<ServerClient>& client, std::vector<uint8_t> bytes) {
    std::weak_ptr<Server> weak = weak_from_this();
    HTTPResponse::sendAndClose(client->connection, std::move(bytes), [weak, client] {
        auto server = weak.lock();
        if (!server) return;
        server->queue_->async([weak, client] {
            if (auto server = weak.lock()) server->remove(client);
        });
    });
}

} // namespace loftsound
