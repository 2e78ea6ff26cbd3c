#include "LoftsoundCore/HTTPServer/Server.h"

#include "LoftsoundCore/Platform/SerialQueue.h"
#include "LoftsoundCore/Server/HTTPRequest.h"
#include "LoftsoundCore/Server/HTTPResponse.h"

namespace loftsound {

// One request per call at most: the answer closes the connection (or turns it into a stream or a
// WebSocket), so nothing after it is read as HTTP on a plain connection.
void Server::handleHTTPBytes(const std::shared_ptr<ServerClient>& client) {
    HTTPReadResult result = HTTPRequest::take(client->inbound, client->inboundScanned,
                                              [this](std::string_view head) { return bodyLimit(head); });
    switch (result.status) {
    case HTTPReadResult::Status::needMore:
        return;
    case HTTPReadResult::Status::drop:
        remove(client);
        return;
    case HTTPReadResult::Status::request:
        handle(*result.request, client);
        return;
    }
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
