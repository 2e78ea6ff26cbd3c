/*
 * Binds the presence hooks to the running machine: address and name queries go to NetInfo,
 * interface indexes to the kernel, and the daemon client comes from the Avahi factory.
 */
#include "LoftsoundCore/Presence/PresenceSystem.h"
#include "LoftsoundCore/Network/NetInfo.h"

#include <net/if.h>
#include <unistd.h>

namespace loftsound {

namespace {

std::string processHostName() {
    char name[256] = {};
    // The zeroed array and the byte held back keep a truncated name terminated; a failed call
    // gives an empty name.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

} // namespace

PresenceSystem PresenceSystem::live() {
    PresenceSystem system;
    system.localAddresses = [] { return NetInfo::localAddresses(); };
    system.computerName = [] { return NetInfo::computerName(); };
    system.bonjourHostName = [] { return NetInfo::bonjourHostName(); };
    system.hostName = processHostName;
    system.interfaceIndex = [](const std::string& name) { return if_nametoindex(name.c_str()); };
    system.makeClient = avahiClientFactory();
    return system;
}

} // namespace loftsound
