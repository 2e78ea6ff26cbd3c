#pragma once

#include "LoftsoundCore/Network/LocalAddress.h"
#include "LoftsoundCore/Presence/MDNSClient.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// What presence asks of the machine: its addresses and names, the interface index of an interface
// name, and the multicast DNS daemon. `live()` gives the running system's; tests put fakes in.
struct PresenceSystem {
    std::function<std::vector<LocalAddress>()> localAddresses;
    std::function<std::optional<std::string>()> computerName;
    // The process's host name when it ends with ".local".
    std::function<std::optional<std::string>()> bonjourHostName;
    // The process's host name as it is.
    std::function<std::string()> hostName;
    // The kernel's index of an interface name; 0 when there is no such interface.
    std::function<unsigned(const std::string&)> interfaceIndex;
    MDNSClientFactory makeClient;
    // How often the host alias compares the address list with the one it registered.
    std::chrono::milliseconds recheckInterval{15000};

    static PresenceSystem live();
};

} // namespace loftsound
