/*
 * Lists the machine's network interfaces and narrows them down to the IPv4 addresses worth
 * offering to a phone. The system's list is first copied into plain text records, which are then
 * filtered, given a prefix length and sorted. Two lookups work on that sorted result: one finds
 * the address in the same subnet as a peer, the other picks the address to display. The filter and
 * the lookups use only their arguments, so recorded data can drive them.
 */
#include "LoftsoundCore/Network/NetInfo.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace loftsound::NetInfo {

namespace {

// Name prefixes of interfaces whose addresses phones cannot use: tunnels and VPNs, peer-to-peer
// links, and on Linux the bridges and virtual links of containers and virtual machines, whose
// private subnets exist only inside this computer.
constexpr std::array<std::string_view, 17> excludedPrefixes = {
    "utun", "ipsec",  "ppp", "awdl",  "llw",  "gif", "stf", "anpi", "ap1",
    "XHC",  "docker", "br-", "virbr", "veth", "tun", "tap", "wg",
};

constexpr std::string_view mappedPrefix = "::ffff:";

// The length passed to getnameinfo must fit the family. Families other than IPv4 and IPv6, such as
// AF_PACKET, have no host text here and give an empty string. NI_NUMERICHOST keeps this a pure
// conversion with no name lookup.
std::string numericHost(const sockaddr* address) {
    const socklen_t length = address->sa_family == AF_INET    ? sizeof(sockaddr_in)
                             : address->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                              : 0;
    if (length == 0) return {};
    char host[NI_MAXHOST] = {};
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return host;
}

std::optional<uint32_t> parseIPv4(std::string_view text) {
    if (text.starts_with(mappedPrefix)) text.remove_prefix(mappedPrefix.size());
    const std::string copy(text);
    in_addr parsed{};
    if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
    return ntohl(parsed.s_addr);
}

} // namespace

std::vector<InterfaceRecord> interfaceRecords() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<InterfaceRecord> records;
    // An interface appears once for each of its addresses, so names repeat. Entries without an
    // address are recorded too, with family 0, and usableAddresses drops them.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        InterfaceRecord record;
        record.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        record.flags = entry->ifa_flags;
        if (entry->ifa_addr != nullptr) {
            record.family = entry->ifa_addr->sa_family;
            record.address = numericHost(entry->ifa_addr);
        }
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET)
            record.netmask = numericHost(entry->ifa_netmask);
        records.push_back(std::move(record));
    }
    // The records own copies of their strings by now, so nothing points into the freed list.
    freeifaddrs(list);
    return records;
}

// Plain prefix match: "br-" covers "br-1a2b" but leaves a LAN bridge named "br0" usable.
bool isExcludedInterfaceName(std::string_view name) {
    return std::any_of(excludedPrefixes.begin(), excludedPrefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::vector<LocalAddress> usableAddresses(const std::vector<InterfaceRecord>& records,
                                          const FriendlyNames& friendlyNames) {
    std::vector<LocalAddress> result;
    for (const auto& record : records) {
        // Tests three flags at once: the masked value equals IFF_UP only if the interface is up
        // and both other bits are clear.
        if ((record.flags & (IFF_UP | IFF_LOOPBACK | IFF_POINTOPOINT)) != IFF_UP) continue;
        if (record.family != AF_INET) continue;
        if (isExcludedInterfaceName(record.name)) continue;
        const std::string& ip = record.address;
        if (ip.empty() || ip == "0.0.0.0" || ip.starts_with("169.254.")) continue;

        int prefixLength = 0;
        if (const auto mask = parseIPv4(record.netmask); mask && !record.netmask.empty())
            prefixLength = std::popcount(*mask);
        const auto friendly = friendlyNames.find(record.name);
        result.push_back(LocalAddress{
            record.name, friendly != friendlyNames.end() ? friendly->second : record.name, ip, prefixLength});
    }
    // The order matters to the lookups, which take the first match or the front entry; sorting
    // makes their choice independent of the kernel's order.
    std::stable_sort(result.begin(), result.end(), [](const LocalAddress& a, const LocalAddress& b) {
        if (a.interface != b.interface) return a.interface < b.interface;
        return a.ip < b.ip;
    });
    return result;
}

std::vector<LocalAddress> localAddresses() {
    return usableAddresses(interfaceRecords());
}

std::optional<LocalAddress> address(std::string_view sharingSubnetWith, const std::vector<LocalAddress>& in) {
    const auto peer = parseIPv4(sharingSubnetWith);
    if (!peer) return std::nullopt;
    for (const auto& candidate : in) {
        const auto own = parseIPv4(candidate.ip);
        if (!own) continue;
        const int p = candidate.prefixLength;
        // A prefix of 0 would make an all-zero mask, under which every peer matches.
        if (p <= 0) continue;
        // For p = 24 the shift leaves 0x000000FF and the complement is 0xFFFFFF00. Shifting a
        // 32-bit value by 32 is undefined, so full-length prefixes get their mask directly.
        const uint32_t mask = p >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> p);
        if ((*own & mask) == (*peer & mask)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> preferredAddress(const std::vector<LocalAddress>& addresses,
                                            const std::optional<std::string>& preferred) {
    // A preferred interface with no entry in the list is no failure; the choice falls through to
    // the front entry.
    if (preferred) {
        for (const auto& entry : addresses)
            if (entry.interface == *preferred) return entry.ip;
    }
    if (addresses.empty()) return std::nullopt;
    return addresses.front().ip;
}

} // namespace loftsound::NetInfo
