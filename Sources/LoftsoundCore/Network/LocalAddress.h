#pragma once

#include <string>

namespace loftsound {

// One local IPv4 address under which phones on the local network may reach this computer.
struct LocalAddress {
    std::string interface;    // the kernel's interface name, e.g. "eth0" or "wlan0"
    std::string friendlyName; // a display name for the interface; its kernel name when there is none
    std::string ip;           // dotted decimal
    int prefixLength = 0;     // one bits of the IPv4 netmask; 0 when the interface reports none

    bool operator==(const LocalAddress&) const = default;
};

} // namespace loftsound
