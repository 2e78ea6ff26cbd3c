/*
 * Runs the host alias and the service advertiser as a pair and picks the host name that the
 * service hands out. The alias must be started and stored before the advertiser, because
 * preferredHost looks it up to fill the TXT record. Both pointers change only under the lock,
 * while the calls that wait on a queue run outside it.
 */
#include "LoftsoundCore/Presence/LANPresence.h"
#include "LoftsoundPlatform/Log.h"

namespace loftsound {

LANPresence::LANPresence() : LANPresence(PresenceSystem::live()) {}

LANPresence::LANPresence(PresenceSystem system) : system_(std::move(system)) {}

LANPresence::~LANPresence() {
    try {
        stop();
    } catch (const std::exception& e) {
        Log::error(std::string("presence: stop failed: ") + e.what());
    }
}

void LANPresence::start(const std::optional<std::string>& label, std::uint16_t port) {
    if (label && MDNSHostAlias::isValidLabel(*label)) {
        auto alias = std::make_shared<MDNSHostAlias>(*label, system_);
        alias->start();
        std::lock_guard hold(lock_);
        hostAlias_ = alias;
    }
    auto name = system_.computerName();
    auto advertiser = std::make_shared<BonjourAdvertiser>(system_.makeClient);
    // With the label "studio" this passes "studio.local" even while the alias is still starting,
    // since only a conflict rules it out.
    advertiser->start(name ? *name : system_.hostName(), port, preferredHost());
    std::lock_guard hold(lock_);
    advertiser_ = advertiser;
}

void LANPresence::stop() {
    std::shared_ptr<MDNSHostAlias> alias;
    std::shared_ptr<BonjourAdvertiser> advertiser;
    {
        std::lock_guard hold(lock_);
        // Moving the pointers out gives this call sole charge of stopping them; a second stop
        // finds both null.
        alias = std::move(hostAlias_);
        advertiser = std::move(advertiser_);
        hostAlias_.reset();
        advertiser_.reset();
    }
    if (alias) alias->stop();
    if (advertiser) advertiser->stop();
}

std::string LANPresence::preferredHost() const {
    if (auto alias = hostAlias(); alias && alias->status() != MDNSHostAlias::Status::conflict())
        return alias->hostName();
    if (auto name = system_.bonjourHostName()) return *name;
    if (auto addresses = system_.localAddresses(); !addresses.empty()) return addresses.front().ip;
    return system_.hostName();
}

std::shared_ptr<MDNSHostAlias> LANPresence::hostAlias() const {
    std::lock_guard hold(lock_);
    return hostAlias_;
}

} // namespace loftsound
