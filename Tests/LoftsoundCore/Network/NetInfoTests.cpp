/*
 * Feeds hand-written interface records, address lists, machine-info text and route tables to the
 * NetInfo functions and compares what comes back, so the expected results do not depend on the
 * network the tests run on. Records built by `v4` go through `usableAddresses`, and `describe`
 * flattens the result to strings so that a failed row prints readably. Two tests do touch the
 * system: the computer name test writes a temporary file and asks for the real host name, and the
 * last one reads the live interface list.
 */
#include "LoftsoundCore/Network/NetInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace loftsound;
using NetInfo::InterfaceRecord;

namespace {

// More than IFF_UP: the flags of an ordinary working interface, so a row that passes its own flags
// is testing the flag it adds or leaves out.
constexpr unsigned up = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// `flags` is the last parameter, so a row that changes the flags has to spell out the mask as
// well. An empty `ip` stands for an address that could not be turned into text.
InterfaceRecord v4(std::string name, std::string ip, std::string mask = "255.255.255.0",
                   unsigned flags = up) {
    return {std::move(name), flags, AF_INET, std::move(ip), std::move(mask)};
}

// Keeps the order of the list, so comparing the strings checks the sorting as well as the
// contents.
std::vector<std::string> describe(const std::vector<LocalAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(a.interface + " " + a.ip + "/" + std::to_string(a.prefixLength) + " " + a.friendlyName);
    return out;
}

} // namespace

// Each row is an interface list as getifaddrs reported it on some machine, with the addresses that
// must survive the filters.
TEST(NetInfo, FiltersRecordedInterfaceLists) {
    struct Case {
        const char* why;
        std::vector<InterfaceRecord> records;
        std::vector<std::string> expected;
    } cases[] = {
        {"only loopback, a VPN tunnel and a peer-to-peer link",
         {v4("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK | IFF_RUNNING), v4("utun3", "10.8.0.2"),
          v4("awdl0", "192.168.77.1")},
         {}},
        {"down and point-to-point interfaces give nothing even with an address",
         {v4("eth0", "192.168.1.20", "255.255.255.0", IFF_BROADCAST | IFF_MULTICAST),
          v4("eth1", "10.1.0.1", "255.255.255.255", IFF_UP | IFF_POINTOPOINT | IFF_RUNNING)},
         {}},
        {"link-local and unspecified addresses are dropped; /8 is counted",
         {v4("eth0", "169.254.12.7", "255.255.0.0"), v4("eth1", "0.0.0.0"),
          v4("eth2", "10.0.0.5", "255.0.0.0")},
         {"eth2 10.0.0.5/8 eth2"}},
        {"several addresses per interface, sorted by name, then address as text",
         {v4("wlan0", "192.168.1.9"), v4("eth1", "172.16.0.2", "255.255.0.0"), v4("wlan0", "192.168.1.10")},
         {"eth1 172.16.0.2/16 eth1", "wlan0 192.168.1.10/24 wlan0", "wlan0 192.168.1.9/24 wlan0"}},
        {"IPv6, packet and address-less entries are skipped",
         {{"eth0", up, AF_INET6, "fe80::1%eth0", ""},
          {"eth0", up, AF_PACKET, "", ""},
          {"eth0", up, 0, "", ""},
          v4("eth0", "192.0.2.2")},
         {"eth0 192.0.2.2/24 eth0"}},
        {"containers, virtual machines and VPNs on Linux",
         {v4("docker0", "172.17.0.1", "255.255.0.0"), v4("br-3f2a1c", "172.18.0.1"),
          v4("virbr0", "192.168.122.1"), v4("veth12ab", "10.200.0.1"), v4("tun0", "10.9.0.6"),
          v4("tap0", "10.10.0.1"), v4("wg0", "10.66.0.2"), v4("enp3s0", "192.168.0.31")},
         {"enp3s0 192.168.0.31/24 enp3s0"}},
        {"an interface without an IPv4 netmask has prefix length 0",
         {v4("eth0", "192.168.5.5", "")},
         {"eth0 192.168.5.5/0 eth0"}},
        {"a failed host-text conversion drops the entry", {v4("eth0", "")}, {}},
        {"prefixes are case-sensitive",
         {v4("xhc20", "10.3.3.3"), v4("XHC20", "10.4.4.4")},
         {"xhc20 10.3.3.3/24 xhc20"}},
    };
    for (const auto& c : cases) {
        // No name table is passed, so the friendly name falls back to the interface name; that is
        // why each expected string ends with the name it starts with.
        EXPECT_EQ(describe(NetInfo::usableAddresses(c.records)), c.expected) << c.why;
    }
}

TEST(NetInfo, FriendlyNamesComeFromTheTableElseTheInterfaceName) {
    // The table only renames: "eth9" has a name there but no record, and must not add an entry to
    // the list.
    const auto list = NetInfo::usableAddresses({v4("eth0", "192.168.1.2"), v4("wlan0", "10.0.0.2")},
                                               {{"wlan0", "Wi-Fi"}, {"eth9", "Unused"}});
    // An ASSERT, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].friendlyName, "eth0");
    EXPECT_EQ(list[1].friendlyName, "Wi-Fi");
}

TEST(NetInfo, FindsTheAddressSharingThePeersSubnet) {
    const std::vector<LocalAddress> list = {{"en0", "en0", "192.168.1.20", 24},
                                            {"en1", "en1", "10.0.0.5", 8},
                                            {"en2", "en2", "172.16.9.9", 32},
                                            {"en3", "en3", "172.20.0.1", 0}};
    struct Case {
        const char* peer;
        const char* expected; // interface, or "" for none
    } cases[] = {
        {"::ffff:192.168.1.44", "en0"},
        {"192.168.1.44", "en0"},
        {"10.1.2.3", "en1"},
        {"172.16.0.1", ""},
        {"fe80::1", ""},
        {"not an address", ""},
        {"172.16.9.9", "en2"},
        {"172.16.9.8", ""},
        {"172.20.0.1", ""}, // prefix 0 never matches
        {"", ""},
    };
    for (const auto& c : cases) {
        // An absent result is turned into "" so that it can be compared with the table's text.
        const auto found = NetInfo::address(c.peer, list);
        EXPECT_EQ(found ? found->interface : "", c.expected) << c.peer;
    }
    // An own address in the mapped form is read like a plain one; an unreadable one is skipped.
    const std::vector<LocalAddress> odd = {{"x", "x", "bogus", 24}, {"y", "y", "::ffff:10.0.0.1", 24}};
    // The unreadable entry comes first on purpose: a search that gave up on it would never reach
    // "y", whose address shares the first 24 bits with 10.0.0.77.
    EXPECT_EQ(NetInfo::address("10.0.0.77", odd)->interface, "y");
}

TEST(NetInfo, ReadsThePrettyHostName) {
    // Quotes of the other kind survive inside a quoted value, and a backslash-escaped quote loses
    // its backslash. A key with an empty value counts as absent, the same as a missing key.
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"# comment\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's Laptop\"\n", "Anna's Laptop"},
        {"PRETTY_HOSTNAME='Büro \"2\"'\n", "Büro \"2\""},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"CHASSIS=desktop\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetInfo::prettyHostName(c.text), c.expected) << c.text;
}

TEST(NetInfo, ComputerNameFallsBackToTheHostName) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("netinfo-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(dir / "machine-info") << "PRETTY_HOSTNAME=\"Living Room\"\n";
    EXPECT_EQ(NetInfo::computerName((dir / "machine-info").string()), "Living Room");
    // Zero-filled and passed one byte short, so the text stays terminated even if the name is cut
    // to fit.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(NetInfo::computerName((dir / "missing").string()), std::string(host));
    std::filesystem::remove_all(dir);
}

TEST(NetInfo, FindsTheDefaultRouteInterface) {
    const char* header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // A default route has destination and mask zero. Flags are hexadecimal with the lowest bit
    // meaning "up": 0003 counts, 0002 does not. The metric is decimal, and 100 beats 600 although
    // it comes second. In the garbage row the second line looks like a default route that is up,
    // but its metric is "x", so it must not be chosen.
    struct Case {
        const char* why;
        std::string routes;
        std::optional<std::string> expected;
    } cases[] = {
        {"one default route",
         "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"the lowest metric wins",
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "wlan0"},
        {"a route that is not up does not count",
         "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"no default route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"garbage lines are skipped", "eth0 zz yy\nwlan0\t00000000\t0\t1\t0\t0\tx\t0\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetInfo::defaultRouteInterface(header + c.routes), c.expected) << c.why;
    // Text without even the header line must give absent too.
    EXPECT_EQ(NetInfo::defaultRouteInterface(""), std::nullopt);
}

TEST(NetInfo, PrefersTheDefaultRouteInterfaceAddress) {
    const std::vector<LocalAddress> list = {{"eth1", "eth1", "192.168.1.20", 24},
                                            {"wlan0", "wlan0", "10.0.0.5", 8}};
    EXPECT_EQ(NetInfo::preferredAddress(list, "wlan0"), "10.0.0.5");
    // A default route over an interface that is not in the list falls back to the first entry, as
    // having no default route does.
    EXPECT_EQ(NetInfo::preferredAddress(list, "eth9"), "192.168.1.20");
    EXPECT_EQ(NetInfo::preferredAddress(list, std::nullopt), "192.168.1.20");
    EXPECT_EQ(NetInfo::preferredAddress({}, "wlan0"), std::nullopt);
}

TEST(NetInfo, TheRunningSystemsListPassesItsOwnFilters) {
    // Whatever this machine has, the live list is the filtered interface list and holds no loopback.
    const auto records = NetInfo::interfaceRecords();
    const auto live = NetInfo::localAddresses();
    // A machine without a usable interface gives two empty lists, which pass, and the loop then
    // has nothing to check.
    EXPECT_EQ(live, NetInfo::usableAddresses(records));
    for (const auto& a : live) {
        EXPECT_FALSE(a.ip.starts_with("127.")) << a.ip;
        // Zero is allowed because an interface without a netmask is listed with prefix length 0.
        EXPECT_GE(a.prefixLength, 0);
        EXPECT_LE(a.prefixLength, 32);
    }
}
