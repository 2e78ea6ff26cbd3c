#include "LoftsoundCore/Gala/GalaRoutes.h"

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/Wire/HTTPRequest.h"
#include "LoftsoundCore/Wire/JSONMessage.h"
#include "LoftsoundCore/Wire/ServerClient.h"
#include "LoftsoundCore/Wire/TextDecoding.h"
#include "LoftsoundPlatform/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <mutex>

// The event routes as an endpoint of the server. Each request becomes one call on the event store,
// made on one of the store's own queues (below); the store's locks order it with the event model's
// calls.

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

// Answers waiting for the store's queue. Each submission queues a task, and the first of them to
// run takes every answer waiting by then to the store at once (which keeps them with one write):
// under a burst, a submission waits for about one batch rather than for every one before it.
struct PendingAnswer {
    std::shared_ptr<GalaStore> store;
    HTTPRequest request;
    std::function<void(GalaReply)> reply;
};
std::mutex pendingLock;
std::vector<PendingAnswer>& pendingAnswers() {
    static auto* pending = new std::vector<PendingAnswer>();
    return *pending;
}

void submitPendingAnswers() {
    std::vector<PendingAnswer> batch;
    {
        std::lock_guard guard(pendingLock);
        batch.swap(pendingAnswers());
    }
    // One call per store (tests run several servers in one process).
    while (!batch.empty()) {
        const std::shared_ptr<GalaStore> store = batch.front().store;
        std::vector<PendingAnswer> mine;
        std::vector<PendingAnswer> others;
        for (auto& answer : batch)
            (answer.store == store ? mine : others).push_back(std::move(answer));
        std::vector<std::string_view> bodies;
        for (const auto& answer : mine)
            bodies.push_back(bodyText(answer.request.body));
        const auto outcomes = store->submitAll(bodies);
        for (size_t i = 0; i < mine.size(); ++i)
            mine[i].reply(outcomes[i] ? rejected(*outcomes[i])
                                      : GalaReply{{}, "text/plain", "204 No Content"});
        batch = std::move(others);
    }
}

} // namespace

GalaRoutes::GalaRoutes(std::weak_ptr<EndpointHost> host, std::shared_ptr<GalaStore> store)
    : store(std::move(store)), host_(std::move(host)) {}

std::optional<int64_t> GalaRoutes::revision() const {
    if (!store) return std::nullopt;
    return store->revision();
}

bool GalaRoutes::routes(std::string_view path) const {
    return path == "/gala.json" || path.starts_with("/gala/");
}

// Only where the routes are served: without a store every request is answered from its head.
std::optional<int64_t> GalaRoutes::bodyLimit(const HTTPRequest& head) const {
    if (store && head.path.starts_with("/gala/")) return HTTPRequest::bodyLimit("POST " + head.path);
    return std::nullopt;
}

void GalaRoutes::handle(HTTPRequest&& request, const std::shared_ptr<ServerClient>& client) {
    const auto host = host_.lock();
    if (!host) return;
    const std::shared_ptr<GalaStore> store = this->store;
    if (!store) {
        const GalaReply reply = notFound();
        host->respond(client, reply.body, reply.contentType, reply.status, std::nullopt, reply.crossOrigin);
        return;
    }
    // The body waits on the store's queue, counted until the store is done with it: a crowd of
    // uploads queues no more than the cap, and the rest are told to come back.
    const size_t size = request.body.size();
    const std::shared_ptr<QueuedBytes> queued = queued_;
    size_t held = queued->bytes.load();
    do {
        if (size > 0 && held + size > maxQueuedEventBytes) {
            host->log(client->peerLabel + "  " + request.logDescription() +
                      " -> 503: the event store is busy");
            host->respondBusy(client);
            return;
        }
    } while (!queued->bytes.compare_exchange_weak(held, held + size));
    // Each connection carries one request and its reply closes it, so replies stay in order.
    auto send = [weak = host_, client](GalaReply answer) {
        const auto host = weak.lock();
        if (!host) return;
        auto reply = std::make_shared<GalaReply>(std::move(answer));
        host->queue().async([weak, client, reply] {
            const auto host = weak.lock();
            if (!host || !host->isConnected(*client)) return; // gone meanwhile
            host->respond(client, reply->body, reply->contentType, reply->status, std::nullopt,
                          reply->crossOrigin);
        });
    };
    // The body is given back to the budget however the store's call ends, and before its reply
    // leaves: a client that sends again on the reply finds the room its last request took.
    auto given = std::shared_ptr<void>(nullptr, [queued, size](void*) { queued->bytes -= size; });
    if (request.method == "POST" && request.path == "/gala/answer") {
        {
            std::lock_guard guard(pendingLock);
            pendingAnswers().push_back({store, std::move(request), [send, given](GalaReply reply) mutable {
                                            given.reset();
                                            send(std::move(reply));
                                        }});
        }
        storeQueue().async(submitPendingAnswers);
        return;
    }
    SerialQueue& queue = request.method == "GET" ? readQueue() : storeQueue();
    queue.async([store, request = std::move(request), send, given]() mutable {
        GalaReply reply = galaReply(*store, request);
        request.body = {};
        given.reset();
        send(std::move(reply));
    });
}

} // namespace loftsound
