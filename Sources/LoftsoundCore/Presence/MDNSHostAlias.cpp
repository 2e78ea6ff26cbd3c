/*
 * Publishes a chosen ".local" name as address records, one group per connection, and keeps them
 * matched to the computer's current addresses. start queues the first registration and then a
 * repeating timer, whose recheck rebuilds everything when the address list has changed. Daemon
 * reports become a Status through statusAfter and reach setStatus on the queue, if their
 * generation is still current. stop and status wait on that same queue, so they see the effect of
 * a start queued before them.
 */
#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Presence/GenerationHop.h"

#include <arpa/inet.h>

namespace loftsound {

// All fields are touched only on the alias's queue. Handlers given to the daemon library capture
// this weakly together with the connection's generation, and hop onto the queue: reports from a
// connection that a later registration (or stop) has replaced are dropped there.
struct MDNSHostAlias::Impl : std::enable_shared_from_this<MDNSHostAlias::Impl> {
    std::string hostName;
    PresenceSystem system;
    std::weak_ptr<SerialQueue> queue;

    Status status = Status::starting();
    std::shared_ptr<MDNSClient> client;
    std::unique_ptr<MDNSRecordGroup> group;
    // The address list of the last registration, in the order the system gave it; recheck compares
    // against it.
    std::vector<std::string> registeredIPs;
    std::shared_ptr<QueueTimer> pollTimer;
    std::uint64_t generation = 0;

    void dropConnection() {
        ++generation;
        group.reset(); // before its client
        client.reset();
    }

    void setStatus(Status next) {
        // The comparison includes the code, so a repeated report logs nothing, while a change from
        // failed(-1) to failed(-2) does.
        if (next == status) return;
        status = next;
        Log::info("mdns: " + hostName + " " + toString(next));
    }

    void registerRecords() {
        // Old records go first, so an address that has vanished is withdrawn even when no new one
        // replaces it.
        dropConnection();
        auto addresses = system.localAddresses();
        // Every address is noted, even one skipped below; otherwise recheck would see a difference
        // each time and register again without end.
        registeredIPs.clear();
        for (const auto& address : addresses)
            registeredIPs.push_back(address.ip);
        if (addresses.empty()) return; // re-registered by the check once an address appears

        const auto current = generation;
        int error = 0;
        client = system.makeClient(
            [weak = weak_from_this(), queue = queue, current](MDNSClientState state, int code) {
                // Address records carry their own name and do not depend on the daemon's host
                // name, so its other states need no action here.
                if (state != MDNSClientState::failure) return;
                onQueueIfCurrent(weak, queue, current,
                                 [code](Impl& self) { self.setStatus(Status::failed(code)); });
            },
            error);
        if (!client) {
            Log::error("mdns: no multicast DNS daemon for " + hostName + ": " + mdnsErrorText(error));
            setStatus(Status::failed(-1));
            return;
        }
        group = client->makeGroup(
            [weak = weak_from_this(), queue = queue, current](MDNSGroupState state, int code) {
                // Runs on the library's thread, which is fine because statusAfter is static and
                // touches no fields; reports that change nothing never reach the queue.
                auto next = statusAfter(state, code);
                if (next)
                    onQueueIfCurrent(weak, queue, current, [next](Impl& self) { self.setStatus(*next); });
            },
            error);
        if (!group) {
            setStatus(Status::failed(error));
            return;
        }
        for (const auto& address : addresses) {
            in_addr parsed{};
            // Accepts dotted IPv4 text only; anything else, such as an IPv6 address, is left out
            // of the group.
            if (inet_pton(AF_INET, address.ip.c_str(), &parsed) != 1) continue;
            int result = group->addAddress(system.interfaceIndex(address.interface), hostName, address.ip);
            // One refused address does not end the loop, so the remaining ones can still be added
            // and committed.
            if (result != 0) setStatus(Status::failed(result));
        }
        if (group->isEmpty()) return;
        std::string list;
        for (const auto& ip : registeredIPs)
            list += (list.empty() ? "" : ", ") + ip;
        Log::info("mdns: registering " + hostName + " for " + list);
        int result = group->commit();
        if (result != 0) setStatus(Status::failed(result));
    }

    void recheck() {
        std::vector<std::string> ips;
        for (const auto& address : system.localAddresses())
            ips.push_back(address.ip);
        // Order counts: going from A, B to B, A also registers again, just as a gained or lost
        // address does.
        if (ips != registeredIPs) registerRecords();
    }
};

MDNSHostAlias::MDNSHostAlias(const std::string& label) : MDNSHostAlias(label, PresenceSystem::live()) {}

MDNSHostAlias::MDNSHostAlias(const std::string& label, PresenceSystem system)
    : hostName_(label + ".local"), queue_(std::make_shared<SerialQueue>("loftsound.mdns")),
      impl_(std::make_shared<Impl>()) {
    impl_->hostName = hostName_;
    impl_->system = std::move(system);
    impl_->queue = queue_;
}

MDNSHostAlias::~MDNSHostAlias() {
    try {
        stop();
    } catch (const std::exception& e) {
        Log::error(std::string("mdns: stop failed: ") + e.what());
    }
}

void MDNSHostAlias::start() {
    queue_->async([weak = std::weak_ptr<Impl>(impl_), queue = std::weak_ptr<SerialQueue>(queue_)] {
        auto self = weak.lock();
        auto target = queue.lock();
        if (!self || !target) return;
        if (self->pollTimer) return; // started already: one timer per alias
        self->registerRecords();
        auto interval = self->system.recheckInterval;
        // The timer belongs to Impl, so a strong reference in its callback would form a cycle and
        // keep both alive.
        self->pollTimer = target->repeating(interval, interval, [weak] {
            if (auto alias = weak.lock()) alias->recheck();
        });
    });
}

void MDNSHostAlias::stop() {
    queue_->sync([impl = impl_] {
        // The timer ends before the records are withdrawn; a later tick could otherwise see a
        // changed address list and register them again.
        if (impl->pollTimer) impl->pollTimer->cancel();
        impl->pollTimer.reset();
        impl->dropConnection();
    });
}

MDNSHostAlias::Status MDNSHostAlias::status() const {
    return queue_->syncResult([impl = impl_] { return impl->status; });
}

bool MDNSHostAlias::isValidLabel(std::string_view label) {
    // 63 bytes is the DNS limit for one label. The empty check must come first, since front and
    // back are undefined on an empty view.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        // Plain ASCII ranges keep the result independent of the locale; the bytes of a UTF-8 "é"
        // fall outside them and reject the label.
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-') return false;
    }
    return true;
}

std::optional<MDNSHostAlias::Status> MDNSHostAlias::statusAfter(MDNSGroupState state, int error) {
    switch (state) {
    case MDNSGroupState::established:
        return Status::active();
    case MDNSGroupState::collision:
        // A clash is only reported: unlike the service name, the host name is not swapped for an
        // alternative.
        return Status::conflict();
    case MDNSGroupState::failure:
        return Status::failed(error);
    case MDNSGroupState::uncommitted:
    case MDNSGroupState::registering:
        return std::nullopt;
    }
    return std::nullopt;
}

std::string toString(const MDNSHostAlias::Status& status) {
    using Kind = MDNSHostAlias::Status::Kind;
    switch (status.kind) {
    case Kind::failed:
        // Only this kind carries a meaningful code, so it alone shows one: a missing daemon reads
        // "failed(-1)".
        return "failed(" + std::to_string(status.code) + ")";
    case Kind::starting:
        return "starting";
    case Kind::active:
        return "active";
    case Kind::conflict:
        return "conflict";
    }
    return "unknown";
}

} // namespace loftsound
