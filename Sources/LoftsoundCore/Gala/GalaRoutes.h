#pragma once

#include "LoftsoundCore/Wire/Endpoint.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace loftsound {

class GalaStore;

// The event edition's routes, past the pairing gate: the event document ("/gala.json"), answer
// submission, photo upload and the media files ("/gala/..."). Each request becomes one call on
// the event store, made on one of the store's own queues; the reply goes back through the host.
class GalaRoutes final : public Endpoint {
public:
    GalaRoutes(std::weak_ptr<EndpointHost> host, std::shared_ptr<GalaStore> store);

    // The event store; without one (the standard edition) every route answers "not found". Set
    // before the server starts.
    std::shared_ptr<GalaStore> store;

    // The bodies of event requests handed to the store and not yet done with, at most; a request
    // past it is answered 503 with Retry-After.
    size_t maxQueuedEventBytes = 32 * 1024 * 1024;

    // The store's revision for "/info", when there is a store.
    std::optional<int64_t> revision() const;

    // No WebSocket path is theirs: no client is ever welcomed here.
    void welcome(const std::shared_ptr<ServerClient>&, std::string_view) override {}
    bool routes(std::string_view path) const override;
    std::optional<int64_t> bodyLimit(const HTTPRequest& head) const override;
    // Takes the body over (moved to the store's queue, counted in `maxQueuedEventBytes`).
    void handle(HTTPRequest&& request, const std::shared_ptr<ServerClient>& client) override;

private:
    const std::weak_ptr<EndpointHost> host_;
    // The event bodies on the store's queue (shared with its tasks, which give theirs back).
    struct QueuedBytes {
        std::atomic<size_t> bytes{0};
    };
    const std::shared_ptr<QueuedBytes> queued_ = std::make_shared<QueuedBytes>();
};

} // namespace loftsound
