#include "LoftsoundCore/HTTPServer/Server.h"

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/HTTPServer/TextDecoding.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Server/HTTPRequest.h"
#include "LoftsoundCore/Server/JSONMessage.h"

#include <nlohmann/json.hpp>

// The event edition's routes: the event document, answer submission, photo upload and the media
// files. Each request becomes one call on the event store, on the server's queue; the store's lock
// orders it with the event model's calls.

namespace loftsound {

namespace {

constexpr int64_t smallBodyLimit = 4096;
const std::string jsonType = "application/json";

std::vector<uint8_t> bytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path piece percent-decoded; empty when an escape is broken or the bytes are not UTF-8.
std::string percentDecodedPath(std::string_view text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return "";
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return "";
        decoded += char(high * 16 + low);
        i += 2;
    }
    const std::vector<uint8_t> raw(decoded.begin(), decoded.end());
    if (TextDecoding::utf8Lossy(raw, raw.size()) != decoded) return "";
    return decoded;
}

} // namespace

bool Server::passesGate(const HTTPRequest& request) const {
    return pairing_->openAccess() || pairing_->hasValidCredential(request.cookie()) ||
           pairing_->hasValidCredential(request.appCredentialCookie()) ||
           pairing_->tokenMatches(request.queryValue("p"));
}

int64_t Server::bodyLimit(std::string_view head) const {
    const int64_t limit = HTTPRequest::bodyLimit(head);
    if (limit <= smallBodyLimit || !gala) return smallBodyLimit;
    // Only a device the gate lets through may make the server read megabytes.
    const auto request = HTTPRequest::parse(head, {});
    if (!request || !passesGate(*request)) return smallBodyLimit;
    return limit;
}

void Server::respondNotFound(const std::shared_ptr<ServerClient>& client) {
    respond(client, bytes("not found"), "text/plain", "404 Not Found");
}

void Server::respondRejected(const std::shared_ptr<ServerClient>& client, const GalaError& error) {
    respond(client, JSONMessage::encode({{"ok", false}, {"reason", error.reason()}}), jsonType,
            "400 Bad Request", std::nullopt, true);
}

void Server::handleGala(const HTTPRequest& request, const std::shared_ptr<ServerClient>& client) {
    const std::shared_ptr<GalaStore> store = gala;
    if (!store) {
        respondNotFound(client);
        return;
    }
    if (request.method == "GET" && request.path == "/gala.json") {
        respond(client, bytes(store->wireData(request.queryValue("tv") == "1")), jsonType, "200 OK",
                std::nullopt, true);
        return;
    }
    if (request.method == "POST" && request.path == "/gala/answer") {
        const std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
        if (const auto error = store->submit(body)) {
            respondRejected(client, *error);
            return;
        }
        respond(client, std::vector<uint8_t>(), "text/plain", "204 No Content", std::nullopt, true);
        return;
    }
    if (request.method == "POST" && request.path == "/gala/photo") {
        const auto form = request.queryValue("form");
        const auto question = request.queryValue("question");
        const auto device = request.queryValue("device");
        if (!form || form->empty() || !question || question->empty() || !device || device->empty()) {
            respondRejected(client, GalaError::rejected("bad request"));
            return;
        }
        const std::string_view data(reinterpret_cast<const char*>(request.body.data()), request.body.size());
        const auto result = store->addPhoto(*form, *question, *device, data);
        if (const auto* error = std::get_if<GalaError>(&result)) {
            respondRejected(client, *error);
            return;
        }
        respond(client, JSONMessage::encode({{"photo", std::get<std::string>(result)}}), jsonType, "200 OK",
                std::nullopt, true);
        return;
    }
    static constexpr std::string_view mediaPrefix = "/gala/";
    if (request.method == "GET" && request.path.starts_with(mediaPrefix)) {
        if (auto media =
                store->media(percentDecodedPath(std::string_view(request.path).substr(mediaPrefix.size())))) {
            respond(client, bytes(media->bytes), media->contentType, "200 OK", std::nullopt, true);
            return;
        }
    }
    respondNotFound(client);
}

} // namespace loftsound
