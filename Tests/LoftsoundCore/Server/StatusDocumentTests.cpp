/*
 * Checks the JSON built from a StatusDocument's fields, without a server or a network. Each test
 * starts from base(), changes the fields it is about and calls json() again after each change.
 * Absent members are checked as well as present ones, since unknown values are left out.
 */
#include "LoftsoundCore/Server/StatusDocument.h"

#include <gtest/gtest.h>

namespace loftsound {
namespace {

StatusDocument base() {
    StatusDocument document;
    document.listeners = 2;
    document.build = "0123456789abcdef";
    // The order matters: the first address is the fallback, and the second can only be chosen by a
    // subnet match.
    document.localAddresses = {{"eth0", "eth0", "10.0.0.2", 8}, {"wlan0", "wlan0", "192.168.1.5", 24}};
    return document;
}

TEST(StatusDocumentTests, PeerOnTheSameSubnetGetsThatInterface) {
    StatusDocument document = base();
    // An IPv4-mapped IPv6 address, reported without its prefix. Its first 24 bits, 192.168.1,
    // equal those of wlan0.
    document.peer = "::ffff:192.168.1.20";
    const nlohmann::json json = document.json();
    EXPECT_EQ(json["clientIP"], "192.168.1.20");
    EXPECT_EQ(json["macIP"], "192.168.1.5");
    EXPECT_EQ(json["prefix"], 24);
    EXPECT_EQ(json["sameNetwork"], true);
    EXPECT_EQ(json["ok"], true);
    EXPECT_EQ(json["listeners"], 2);
    EXPECT_EQ(json["build"], "0123456789abcdef");
    EXPECT_FALSE(json.contains("sync"));
    EXPECT_FALSE(json.contains("lowData"));
    EXPECT_FALSE(json.contains("gala"));
}

TEST(StatusDocumentTests, PeerElsewhereOrOnLoopback) {
    StatusDocument document = base();
    document.peer = "172.16.0.9";
    nlohmann::json json = document.json();
    EXPECT_EQ(json["clientIP"], "172.16.0.9");
    EXPECT_EQ(json["macIP"], "10.0.0.2") << "first address when none shares the subnet";
    EXPECT_EQ(json["sameNetwork"], false);

    document.peer = "127.0.0.1";
    json = document.json();
    EXPECT_FALSE(json.contains("clientIP"));
    EXPECT_FALSE(json.contains("sameNetwork"));
    EXPECT_EQ(json["macIP"], "10.0.0.2");

    // With no address to compare against, sameNetwork is absent instead of false.
    document.localAddresses.clear();
    document.peer = "172.16.0.9";
    json = document.json();
    EXPECT_FALSE(json.contains("macIP"));
    EXPECT_FALSE(json.contains("prefix"));
    EXPECT_FALSE(json.contains("sameNetwork"));
}

TEST(StatusDocumentTests, SyncHidesLowDataAndOptionalMembersAppearWhenKnown) {
    StatusDocument document = base();
    document.peer = "127.0.0.1";
    document.lowDataMode = true;
    EXPECT_EQ(document.json()["lowData"], true);
    // lowDataMode stays true from here on; setting the delay alone removes lowData from the JSON.
    document.syncDelayMs = 500;
    document.galaRevision = 1700000000;
    document.computerName = "Studio";
    const nlohmann::json json = document.json();
    EXPECT_EQ(json["sync"].dump(), R"({"delayMs":500,"enabled":true})");
    EXPECT_FALSE(json.contains("lowData"));
    EXPECT_EQ(json["gala"], 1700000000);
    EXPECT_EQ(json["mac"], "Studio");
}

} // namespace
} // namespace loftsound
