#pragma once

#include "LoftsoundCore/Presence/BonjourAdvertiser.h"
#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundCore/Presence/PresenceSystem.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace loftsound {

// Makes this computer findable on the local network while the engine runs: the ".local" host alias
// (when a valid label is set) and the "_loftsound._tcp" service named after the computer, whose TXT
// record says which host name links should use. Also answers that host name (`preferredHost`).
//
// `start`, `stop` and `preferredHost` may be called from any thread but the alias's and the
// advertiser's queues; they wait on those queues.
class LANPresence {
public:
    LANPresence();
    explicit LANPresence(PresenceSystem system);
    // Stops first.
    ~LANPresence();
    LANPresence(const LANPresence&) = delete;
    LANPresence& operator=(const LANPresence&) = delete;

    // Claims "<label>.local" when `label` passes the label rule (otherwise the alias is left as it
    // is), then advertises the service on `port` with the current preferred host in its TXT record.
    // Meant to follow `stop` or a fresh presence.
    void start(const std::optional<std::string>& label, std::uint16_t port);
    // Withdraws the alias, then the service. Does nothing when not started.
    void stop();

    // The host links should carry, in order of preference: the alias unless it is in conflict, the
    // process's ".local" host name, the first local address, the bare host name.
    std::string preferredHost() const;
    std::shared_ptr<MDNSHostAlias> hostAlias() const;

private:
    PresenceSystem system_;
    mutable std::mutex lock_; // guards the two pointers; never held while waiting on a queue
    std::shared_ptr<MDNSHostAlias> hostAlias_;
    std::shared_ptr<BonjourAdvertiser> advertiser_;
};

} // namespace loftsound
