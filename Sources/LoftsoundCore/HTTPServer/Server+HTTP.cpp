/*
 * Reads one HTTP request from a client's inbound bytes, hands it to the routes and sends the
 * reply. A client moves from the head state to body, when a body is allowed, and then to answered;
 * that state, inboundOffset and the pending request carry the progress from one call to the next.
 * Replies and redirects both end in sendAndClose, which removes the client from the registry
 * afterwards.
 */
#include "LoftsoundCore/HTTPServer/Server.h"

#include "LoftsoundCore/Platform/SerialQueue.h"
#include "LoftsoundCore/Server/HTTPRequest.h"
#include "LoftsoundCore/Server/HTTPResponse.h"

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
        // From here inboundOffset marks the first byte after the head, which is where the body
        // begins.
        client->inboundOffset += result.headBytes;
        clearHeadDeadline(*client);
        const std::optional<int64_t> limit = bodyLimit(*result.request);
        // No limit means the route takes no body: the request is dispatched at once with an empty
        // one, whatever length its head declared.
        if (!limit) {
            dispatch(client, std::move(*result.request));
            return;
        }
        // A declared length equal to the limit is accepted; a larger one drops the connection
        // without a reply, before waiting for the body.
        if (result.contentLength > *limit) {
            remove(client);
            return;
        }
        client->pendingRequest = std::move(result.request);
        client->pendingBodyBytes = result.contentLength;
        // Control falls through on purpose, since the body may have come in the same read as the
        // head.
        client->reading = ServerClient::Reading::body;
    }
    if (client->reading != ServerClient::Reading::body) return;
    const size_t available = client->inbound.size() - client->inboundOffset;
    // With 50 bytes declared and 30 present, this waits; once 20 more arrive the request is
    // complete. A declared length of 0 passes at once and starts no timer.
    if (available < size_t(client->pendingBodyBytes)) {
        // Started once per body, so bytes that trickle in do not extend the deadline.
        if (!client->bodyDeadline) awaitBody(client);
        return;
    }
    HTTPRequest request = std::move(*client->pendingRequest);
    client->pendingRequest.reset();
    const auto bodyStart = client->inbound.begin() + ptrdiff_t(client->inboundOffset);
    request.body.assign(bodyStart, bodyStart + ptrdiff_t(client->pendingBodyBytes));
    client->inboundOffset += size_t(client->pendingBodyBytes);
    if (client->bodyDeadline) {
        client->bodyDeadline->cancel();
        client->bodyDeadline.reset();
    }
    dispatch(client, std::move(request));
}

void Server::dispatch(const std::shared_ptr<ServerClient>& client, HTTPRequest request) {
    // Set before the handler runs, so later bytes are no longer parsed here.
    client->reading = ServerClient::Reading::answered;
    handle(request, client);
}

std::optional<int64_t> Server::bodyLimit(const HTTPRequest& head) const {
    if (head.method != "POST") return std::nullopt;
    // Before the gate: pairing and the error reports of paired pages, both small.
    if (head.path == "/pair" || head.path == "/client-log")
        return HTTPRequest::bodyLimit("POST " + head.path);
    // The event routes, only where they are served and only for a request the gate lets in.
    if (gala && head.path.rfind("/gala/", 0) == 0 && passesGate(head))
        return HTTPRequest::bodyLimit("POST " + head.path);
    return std::nullopt;
}

void Server::awaitBody(const std::shared_ptr<ServerClient>& client) {
    std::weak_ptr<Server> weak = weak_from_this();
    std::weak_ptr<ServerClient> weakClient = client;
    // Weak captures keep the timer from prolonging the life of the server or client. The state
    // check covers a timer that fires after the body was completed.
    client->bodyDeadline = queue_->after(bodyDeadline, [weak, weakClient] {
        auto server = weak.lock();
        auto client = weakClient.lock();
        if (!server || !client || client->reading != ServerClient::Reading::body) return;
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
        // Removal hops to the server's queue, which owns the client registry. The strong capture
        // keeps the client alive until then.
        server->queue_->async([weak, client] {
            if (auto server = weak.lock()) server->remove(client);
        });
    });
}

} // namespace loftsound
