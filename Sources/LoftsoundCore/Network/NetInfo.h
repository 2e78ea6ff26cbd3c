#pragma once

#include "LoftsoundCore/Network/LocalAddress.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftsound {

// Which IPv4 addresses of this computer phones can reach, which of them shares a subnet with a given
// phone, and the computer's names. Stateless: every call asks the system again, from any thread.
namespace NetInfo {

// One entry of the interface address list as `getifaddrs` gives it, already in text form so that
// recorded lists can drive the filters in tests. `address` is the numeric host text of the entry's
// address (empty when it has none or the conversion failed); `netmask` is the dotted IPv4 netmask,
// empty when the entry has no IPv4 netmask.
struct InterfaceRecord {
    std::string name;
    unsigned flags = 0; // IFF_* bits
    int family = 0;     // AF_INET, AF_INET6, AF_PACKET...; 0 when the entry has no address
    std::string address;
    std::string netmask;
};

// The interface address list of the running system, in the kernel's order; empty when it cannot be read.
std::vector<InterfaceRecord> interfaceRecords();

// Interface name -> display name. Linux has no system-wide display name for interfaces, so the
// running system's table is empty and every address carries its interface name.
using FriendlyNames = std::map<std::string, std::string>;

// Keeps the entries that name a usable LAN address: up, neither loopback nor point-to-point, IPv4,
// not a tunnel, VPN, container or virtual-machine bridge, not unspecified or link-local. Sorted by
// interface name, then by address text (plain text order: 192.168.1.10 before 192.168.1.9).
std::vector<LocalAddress> usableAddresses(const std::vector<InterfaceRecord>& records,
                                          const FriendlyNames& friendlyNames = {});

// True when an interface of this name never carries an address a phone can reach.
bool isExcludedInterfaceName(std::string_view name);

// `usableAddresses(interfaceRecords())`.
std::vector<LocalAddress> localAddresses();

// The first address of `addresses` whose subnet holds `peer` (IPv4 text, optionally in the
// "::ffff:a.b.c.d" form in which the dual-stack listener shows IPv4 peers). A prefix length of 0
// never matches.
std::optional<LocalAddress> address(std::string_view sharingSubnetWith, const std::vector<LocalAddress>& in);

// The user-visible computer name: PRETTY_HOSTNAME from /etc/machine-info, else the host name.
std::optional<std::string> computerName();
// The same with the machine-info file given, for tests.
std::optional<std::string> computerName(const std::string& machineInfoPath);
// PRETTY_HOSTNAME of a machine-info text (shell-style assignments), absent when not set or empty.
std::optional<std::string> prettyHostName(std::string_view machineInfoText);

// The process's host name when it ends with ".local", otherwise absent.
std::optional<std::string> bonjourHostName();

// The interface that carries the default IPv4 route (the lowest metric wins), read from
// /proc/net/route; absent when there is no default route. This interface plays the part that the
// built-in network port plays elsewhere: its address is the one to show first.
std::optional<std::string> preferredInterface();
// The same over a route table text in the /proc/net/route format, for tests.
std::optional<std::string> defaultRouteInterface(std::string_view routeTable);

// The address to show: the first one on `preferred`, else the first one, else absent.
std::optional<std::string> preferredAddress(const std::vector<LocalAddress>& addresses,
                                            const std::optional<std::string>& preferred);

} // namespace NetInfo
} // namespace loftsound
