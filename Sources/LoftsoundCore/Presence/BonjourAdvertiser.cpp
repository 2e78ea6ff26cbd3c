/*
 * Keeps one service published through the multicast DNS daemon while a connection to it lasts. The
 * public calls move onto one serial queue, where Impl opens the connection, fills a record group
 * and commits it. The daemon's reports return through onQueueIfCurrent: a client state decides
 * when to publish or withdraw, and a group state confirms the name or leads to another one. A
 * restart, a stop and a lost daemon all go through dropConnection, which raises the generation so
 * that reports from the old connection no longer count.
 */
#include "LoftsoundCore/Presence/BonjourAdvertiser.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Presence/GenerationHop.h"

namespace loftsound {

// All fields are touched only on the advertiser's queue; the daemon library's handlers hop onto it
// with weak references, tagged with the connection's generation.
struct BonjourAdvertiser::Impl : std::enable_shared_from_this<BonjourAdvertiser::Impl> {
    MDNSClientFactory makeClient;
    std::weak_ptr<SerialQueue> queue;

    std::shared_ptr<MDNSClient> client;
    std::unique_ptr<MDNSRecordGroup> group;
    std::string name;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    bool registered = false; // the daemon reported the service established under `name`
    std::uint64_t generation = 0;

    void dropConnection() {
        // Handlers are tagged with this number: the first start makes it 1 and a stop then makes
        // it 2, so a report tagged 1 that still waits in the queue is dropped.
        ++generation;
        registered = false;
        group.reset(); // before its client
        client.reset();
    }

    void start(const std::string& serviceName, std::uint16_t servicePort, const std::string& host) {
        dropConnection();
        name = serviceName;
        port = servicePort;
        txt = txtRecord(host);
        const auto current = generation;
        int error = 0;
        client = makeClient(
            [weak = weak_from_this(), queue = queue, current](MDNSClientState state, int) {
                // The handler may run inside makeClient, before client is assigned; the hop holds
                // the report back until this job has ended and the field is set.
                onQueueIfCurrent(weak, queue, current, [state](Impl& self) { self.clientChanged(state); });
            },
            error);
        if (!client) {
            Log::info("bonjour: not advertised: " + mdnsErrorText(error));
            return;
        }
        // Services name the daemon's host, so they wait until it holds its host name.
        if (client->state() == MDNSClientState::running) publish();
    }

    void publish() {
        if (!group) {
            const auto current = generation;
            int error = 0;
            group = client->makeGroup(
                [weak = weak_from_this(), queue = queue, current](MDNSGroupState state, int code) {
                    onQueueIfCurrent(weak, queue, current,
                                     [state, code](Impl& self) { self.groupChanged(state, code); });
                },
                error);
            if (!group) {
                Log::info("bonjour: not advertised: " + mdnsErrorText(error));
                return;
            }
        }
        // Both start and a running report can lead here for one connection; the second call finds
        // the service already in the group and adds nothing.
        if (!group->isEmpty()) return;
        int result = group->addService(name, serviceType, port, txt);
        if (result == 0) result = group->commit();
        if (result != 0) {
            Log::info("bonjour: not advertised as " + Log::escape(name) + ": " + mdnsErrorText(result));
            // Empties a half-filled group, say when addService worked but commit failed, since
            // publish skips a group that still has entries.
            group->reset();
        }
    }

    void clientChanged(MDNSClientState state) {
        switch (state) {
        case MDNSClientState::running:
            publish();
            break;
        case MDNSClientState::registering:
        case MDNSClientState::collision:
            // The daemon is choosing its host name again: our service names the old one.
            registered = false;
            // The group object stays, emptied, so that the next running report can fill it again.
            if (group) group->reset();
            break;
        case MDNSClientState::failure:
            Log::info("bonjour: lost the multicast DNS daemon");
            dropConnection();
            break;
        case MDNSClientState::connecting:
            break;
        }
    }

    void groupChanged(MDNSGroupState state, int code) {
        switch (state) {
        case MDNSGroupState::established:
            registered = true;
            break;
        case MDNSGroupState::collision: {
            // The new name is kept, so a second clash moves on from it: "Studio", then "Studio
            // #2", then "Studio #3".
            auto next = alternativeServiceName(name);
            Log::info("bonjour: " + Log::escape(name) + " is taken on the network, trying " +
                      Log::escape(next));
            name = next;
            registered = false;
            if (!group) break;
            group->reset();
            publish();
            break;
        }
        case MDNSGroupState::failure:
            Log::info("bonjour: registration failed: " + mdnsErrorText(code));
            registered = false;
            break;
        case MDNSGroupState::uncommitted:
        case MDNSGroupState::registering:
            break;
        }
    }
};

BonjourAdvertiser::BonjourAdvertiser() : BonjourAdvertiser(avahiClientFactory()) {}

BonjourAdvertiser::BonjourAdvertiser(MDNSClientFactory makeClient)
    : queue_(std::make_shared<SerialQueue>("loftsound.bonjour")), impl_(std::make_shared<Impl>()) {
    impl_->makeClient = std::move(makeClient);
    impl_->queue = queue_;
}

BonjourAdvertiser::~BonjourAdvertiser() {
    try {
        stop();
    } catch (const std::exception& e) {
        Log::error(std::string("bonjour: stop failed: ") + e.what());
    }
}

void BonjourAdvertiser::start(const std::string& name, std::uint16_t port, const std::string& host) {
    queue_->async([weak = std::weak_ptr<Impl>(impl_), name, port, host] {
        if (auto self = weak.lock()) self->start(name, port, host);
    });
}

// A start queued earlier runs first and is then undone, because both use the same serial queue.
void BonjourAdvertiser::stop() {
    queue_->sync([impl = impl_] { impl->dropConnection(); });
}

std::string BonjourAdvertiser::registeredName() const {
    return queue_->syncResult([impl = impl_] { return impl->registered ? impl->name : std::string(); });
}

std::vector<std::string> BonjourAdvertiser::txtRecord(const std::string& host) {
    std::string entry = "host=" + host;
    // "host=" takes 5 bytes, so a host of 250 bytes still fits and one of 251 gives an empty list;
    // the service is then published without TXT strings.
    if (entry.size() > 255) return {};
    return {entry};
}

} // namespace loftsound
