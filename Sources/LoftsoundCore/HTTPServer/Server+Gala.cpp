#include "LoftsoundCore/HTTPServer/Server.h"

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/HTTPServer/TextDecoding.h"
#include "LoftsoundCore/Platform/SerialQueue.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Server/HTTPRequest.h"
#include "LoftsoundCore/Server/JSONMessage.h"

#include <nlohmann/json.hpp>

// The event edition's routes: the event document, answer submission, photo upload and the media
// files. Each request becomes one call on the event store, made on one of the store's own queues
// (below); the store's locks order it with the event model's calls.

namespace loftsound {

namespace {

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

struct GalaReply {
    std::vector<uint8_t> body;
    std::string contentType;
    std::string status;
    bool crossOrigin = true;
};

GalaReply notFound() {
    return {bytes("not found"), "text/plain", "404 Not Found", false};
}

GalaReply rejected(const GalaError& error) {
    return {JSONMessage::encode({{"ok", false}, {"reason", error.reason()}}), jsonType, "400 Bad Request"};
}

std::string_view bodyText(const std::vector<uint8_t>& body) {
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

// The reply to one event request; every store call of the routes is made here.
GalaReply galaReply(GalaStore& store, const HTTPRequest& request) {
    if (request.method == "GET" && request.path == "/gala.json")
        return {bytes(store.wireData(request.queryValue("tv") == "1")), jsonType, "200 OK"};
    if (request.method == "POST" && request.path == "/gala/answer") {
        if (const auto error = store.submit(bodyText(request.body))) return rejected(*error);
        return {{}, "text/plain", "204 No Content"};
    }
    if (request.method == "POST" && request.path == "/gala/photo") {
        const auto form = request.queryValue("form");
        const auto question = request.queryValue("question");
        const auto device = request.queryValue("device");
        if (!form || form->empty() || !question || question->empty() || !device || device->empty())
            return rejected(GalaError::rejected("bad request"));
        const auto result = store.addPhoto(*form, *question, *device, bodyText(request.body));
        if (const auto* error = std::get_if<GalaError>(&result)) return rejected(*error);
        return {JSONMessage::encode({{"photo", std::get<std::string>(result)}}), jsonType, "200 OK"};
    }
    static constexpr std::string_view mediaPrefix = "/gala/";
    if (request.method == "GET" && request.path.starts_with(mediaPrefix)) {
        if (auto media =
                store.media(percentDecodedPath(std::string_view(request.path).substr(mediaPrefix.size()))))
            return {bytes(media->bytes), media->contentType, "200 OK"};
    }
    return notFound();
}

// The store writes and flushes files; that work runs on a queue of its own, so the server's queue,
// which also carries the phone microphone, never waits for a disk. The reads ("/gala.json" and the
// media files) have a second queue, so that a page never waits behind a crowd's submissions. One
// pair for the process, as there is one store; never destroyed, so no exit waits on a thread stuck
// in a write.
SerialQueue& storeQueue() {
    static auto* queue = new SerialQueue("loftsound.gala");
    return *queue;
}
SerialQueue& readQueue() {
    static auto* queue = new SerialQueue("loftsound.gala.read");
    return *queue;
}

} // namespace

void Server::handleGala(HTTPRequest&& request, const std::shared_ptr<ServerClient>& client) {
    const std::shared_ptr<GalaStore> store = gala;
    if (!store) {
        const GalaReply reply = notFound();
        respond(client, reply.body, reply.contentType, reply.status, std::nullopt, reply.crossOrigin);
        return;
    }
    // The body waits on the store's queue, counted until the store is done with it: a crowd of
    // uploads queues no more than the cap, and the rest are told to come back.
    const size_t size = request.body.size();
    const std::shared_ptr<QueuedBytes> queued = queuedEventBytes_;
    size_t held = queued->bytes.load();
    do {
        if (size > 0 && held + size > maxQueuedEventBytes) {
            log(client->peerLabel + "  " + request.logDescription() + " -> 503: the event store is busy");
            respondBusy(client);
            return;
        }
    } while (!queued->bytes.compare_exchange_weak(held, held + size));
    // Each connection carries one request and its reply closes it, so replies stay in order.
    std::weak_ptr<Server> weak = weak_from_this();
    SerialQueue& queue = request.method == "GET" ? readQueue() : storeQueue();
    queue.async([weak, serverQueue = queue_, store, request = std::move(request), client, queued,
                 size]() mutable {
        std::shared_ptr<GalaReply> reply;
        {
            // Given back however the store's call ends.
            const std::unique_ptr<QueuedBytes, std::function<void(QueuedBytes*)>> counted(
                queued.get(), [size](QueuedBytes* bytes) { bytes->bytes -= size; });
            reply = std::make_shared<GalaReply>(galaReply(*store, request));
            request.body = {};
        }
        serverQueue->async([weak, client, reply] {
            auto server = weak.lock();
            if (!server || !server->clients_.count(client->identity)) return; // gone meanwhile
            server->respond(client, reply->body, reply->contentType, reply->status, std::nullopt,
                            reply->crossOrigin);
        });
    });
}

} // namespace loftsound
