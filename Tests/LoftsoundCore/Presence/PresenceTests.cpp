/*
 * Runs LANPresence and BonjourAdvertiser against a fake multicast DNS daemon and checks which host
 * name is preferred, what is registered and what is withdrawn. A test prepares a FakeMachine with
 * names, addresses and daemon state, starts the object under test, then reads the record groups
 * the fake has collected or fires state changes into it. Registration runs asynchronously, so
 * tests poll with eventually before they look at a group or report on it. The alias and the
 * service sit in separate groups of the same fake, told apart by whether they hold addresses or
 * services.
 */
#include "LoftsoundCore/Presence/LANPresence.h"
#include "LoftsoundCore/Presence/FakeMDNS.h"

#include <gtest/gtest.h>

namespace loftsound {
namespace {

using test::address;
using test::eventually;
using test::FakeMachine;
using test::FakeMDNS;
using Group = FakeMDNS::Group;

// Picks out the alias's group, since the alias registers address records while the advertiser's
// group carries a service.
bool holdsAddresses(const Group& group) {
    return !group.addresses.empty();
}
bool holdsService(const Group& group) {
    return !group.services.empty();
}

// The group the advertiser committed last, once it has one.
std::optional<Group> advertised(FakeMachine& machine) {
    // Stays empty if nothing is committed before eventually gives up, so callers assert on the
    // result before they dereference it.
    std::optional<Group> group;
    eventually([&] {
        // The commit count is part of the match so that a group still being filled is passed over.
        group = machine.mdns->lastGroupWhere([](const Group& g) { return holdsService(g) && g.commits > 0; });
        return group.has_value();
    });
    return group;
}

// Walks the fallback order: the alias name unless the alias is in conflict or was never made, then
// the .local host name, then the first address, then the bare host name. A failed or still
// starting alias keeps its place; only a collision gives it up.
TEST(PresencePreferredHost, FollowsTheAliasStatusThenTheNamesThenTheAddresses) {
    struct Row {
        std::optional<std::string> label;
        std::optional<MDNSGroupState> report; // on the alias's records
        bool daemon;
        std::optional<std::string> bonjourHostName;
        // Order matters here, because the fallback takes the first entry.
        std::vector<LocalAddress> addresses;
        std::string expected;
        const char* why;
    };
    const std::vector<LocalAddress> two = {address("eth0", "192.168.1.20"), address("wlan0", "10.0.0.5")};
    const Row rows[] = {
        {"loftsound", std::nullopt, true, "Studio.local", two, "loftsound.local", "alias starting"},
        {"loftsound", MDNSGroupState::established, true, "Studio.local", two, "loftsound.local",
         "alias active"},
        {"loftsound", MDNSGroupState::failure, true, "Studio.local", two, "loftsound.local", "alias failed"},
        {"loftsound", std::nullopt, false, "Studio.local", two, "loftsound.local", "no daemon: failed"},
        {"loftsound",
         std::nullopt,
         true,
         std::nullopt,
         {},
         "loftsound.local",
         "no addresses: still starting"},
        {"loftsound", MDNSGroupState::collision, true, "Studio.local", two, "Studio.local",
         "alias in conflict: the .local host name"},
        {"loftsound", MDNSGroupState::collision, true, std::nullopt, two, "192.168.1.20",
         "alias in conflict, no .local host name: the first address"},
        {std::nullopt, std::nullopt, true, std::nullopt, two, "192.168.1.20", "no label: the first address"},
        {"-mac", std::nullopt, true, std::nullopt, two, "192.168.1.20", "invalid label: no alias"},
        {std::nullopt, std::nullopt, true, "Studio.local", two, "Studio.local",
         "no label: the .local host name"},
        {std::nullopt, std::nullopt, true, std::nullopt, {}, "studio", "nothing else: the bare host name"},
    };
    // A fresh machine for each row keeps groups and alias state from leaking into the next one.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        FakeMachine machine;
        machine.mdns->daemonRunning = row.daemon;
        machine.bonjourHostName = row.bonjourHostName;
        machine.setAddresses(row.addresses);
        LANPresence presence(machine.system());
        presence.start(row.label, 8080);
        // A report needs a group to land on, so wait until the alias has put its addresses into
        // one. Rows without a report skip this and are checked straight after the start.
        if (row.report) {
            std::optional<size_t> index;
            ASSERT_TRUE(eventually(
                [&] { return (index = machine.mdns->lastGroupIndexWhere(holdsAddresses)).has_value(); }));
            machine.mdns->fireGroup(*index, *row.report);
        }
        // Read once, without polling: a state fired just above has to show in this very call.
        EXPECT_EQ(presence.preferredHost(), row.expected);
        presence.stop();
    }
}

// The service name keeps the computer name with its space, while the TXT entry carries the alias's
// host name, so a browsing device sees one and connects to the other.
TEST(Presence, AdvertisesTheServiceNamedAfterTheComputerWithTheHostInItsTXT) {
    FakeMachine machine;
    machine.computerName = "Studio Mac";
    machine.setAddresses({address("eth0", "192.168.1.20")});
    LANPresence presence(machine.system());
    presence.start("loftsound", 8080);
    ASSERT_NE(presence.hostAlias(), nullptr);
    EXPECT_EQ(presence.hostAlias()->hostName(), "loftsound.local");
    auto group = advertised(machine);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->services.size(), 1u);
    EXPECT_EQ(group->services[0].name, "Studio Mac");
    EXPECT_EQ(group->services[0].type, "_loftsound._tcp");
    EXPECT_EQ(group->services[0].port, 8080);
    EXPECT_EQ(group->services[0].txt, std::vector<std::string>{"host=loftsound.local"});
}

// With no label, no .local name and no addresses, the bare host name ends up in both places: as
// the service name and as the preferred host in the TXT entry.
TEST(Presence, WithoutAComputerNameTheServiceTakesTheHostName) {
    FakeMachine machine;
    machine.hostName = "studio-box";
    LANPresence presence(machine.system());
    presence.start(std::nullopt, 9000);
    auto group = advertised(machine);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->services[0].name, "studio-box");
    EXPECT_EQ(group->services[0].txt, std::vector<std::string>{"host=studio-box"});
}

TEST(Presence, AnInvalidLabelMakesNoAliasButTheServiceIsStillAdvertised) {
    FakeMachine machine;
    machine.setAddresses({address("eth0", "192.168.1.20")});
    LANPresence presence(machine.system());
    presence.start("-mac", 8080);
    EXPECT_EQ(presence.hostAlias(), nullptr);
    auto group = advertised(machine);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->services[0].txt, std::vector<std::string>{"host=192.168.1.20"});
    // The machine has an address, so a valid label would have produced such a group; its absence
    // shows that no alias was registered under the bad label.
    EXPECT_FALSE(machine.mdns->lastGroupWhere(holdsAddresses));
}

TEST(Presence, StopWithdrawsBothAndAStartAfterwardsMakesANewAlias) {
    FakeMachine machine;
    machine.setAddresses({address("eth0", "192.168.1.20")});
    LANPresence presence(machine.system());
    presence.stop(); // never started: nothing happens
    EXPECT_EQ(machine.mdns->clientsMade(), 0);

    presence.start("loftsound", 8080);
    auto first = presence.hostAlias();
    ASSERT_TRUE(advertised(machine));
    // One group for the alias and one for the service.
    ASSERT_TRUE(eventually([&] { return machine.mdns->liveGroups() == 2; }));
    presence.stop();
    EXPECT_EQ(presence.hostAlias(), nullptr);
    // Checked without polling, so stop has to finish the withdrawal before it returns.
    EXPECT_EQ(machine.mdns->liveGroups(), 0);
    EXPECT_EQ(machine.mdns->clientsAlive(), 0);
    // A second stop in a row must be harmless too.
    presence.stop();

    presence.start("loftsound", 8080);
    EXPECT_NE(presence.hostAlias(), first);
    ASSERT_TRUE(eventually([&] { return machine.mdns->liveGroups() == 2; }));
}

// A TXT string is limited to 255 bytes because its length is stored in one byte. The "host="
// prefix takes 5 of them, which leaves 250 for the name; an empty name still gives the key.
TEST(BonjourAdvertiser, TXTHostKeyIsLeftOutWhenItDoesNotFitOneString) {
    EXPECT_EQ(BonjourAdvertiser::txtRecord(""), std::vector<std::string>{"host="});
    EXPECT_EQ(BonjourAdvertiser::txtRecord("loftsound.local"),
              std::vector<std::string>{"host=loftsound.local"});
    EXPECT_EQ(BonjourAdvertiser::txtRecord(std::string(250, 'h')).size(), 1u) << "5 + 250 = 255 bytes";
    EXPECT_TRUE(BonjourAdvertiser::txtRecord(std::string(251, 'h')).empty());

    FakeMachine machine;
    BonjourAdvertiser advertiser(machine.mdns->factory());
    // 5 + 300 bytes is over the limit, yet the service itself must still be registered.
    advertiser.start("Studio", 8080, std::string(300, 'h'));
    auto group = advertised(machine);
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->services[0].txt.empty()) << "registered without the host key";
}

TEST(BonjourAdvertiser, RenamesOnACollisionWithAnotherDevicesService) {
    FakeMachine machine;
    BonjourAdvertiser advertiser(machine.mdns->factory());
    advertiser.start("Studio", 8080, "loftsound.local");
    ASSERT_TRUE(advertised(machine));
    // The advertiser is the only user of this fake, so its group has index 0.
    machine.mdns->fireGroup(0, MDNSGroupState::collision);
    // The rename goes through the same group: a second commit with still exactly one service means
    // the old entry was cleared before the new one was added.
    ASSERT_TRUE(eventually([&] {
        auto groups = machine.mdns->groups();
        return groups[0].commits == 2 && groups[0].services.size() == 1;
    }));
    EXPECT_EQ(machine.mdns->groups()[0].services[0].name, "Studio #2");
    EXPECT_EQ(machine.mdns->groups()[0].services[0].txt, std::vector<std::string>{"host=loftsound.local"});
    machine.mdns->fireGroup(0, MDNSGroupState::collision);
    ASSERT_TRUE(eventually([&] { return machine.mdns->groups()[0].commits == 3; }));
    // The number counts up from the original name, so the result is not "Studio #2 #2".
    EXPECT_EQ(machine.mdns->groups()[0].services[0].name, "Studio #3");
    machine.mdns->fireGroup(0, MDNSGroupState::established);
    EXPECT_EQ(advertiser.registeredName(), "Studio #3");
}

TEST(BonjourAdvertiser, WaitsForTheDaemonToHoldItsHostName) {
    FakeMachine machine;
    // The client exists but the daemon is not ready yet, so no group may be created.
    machine.mdns->initialState = MDNSClientState::registering;
    BonjourAdvertiser advertiser(machine.mdns->factory());
    advertiser.start("Studio", 8080, "loftsound.local");
    ASSERT_TRUE(eventually([&] { return machine.mdns->clientsMade() == 1; }));
    EXPECT_EQ(advertiser.registeredName(), ""); // queues behind the start
    // The call above returns only after the start has been handled, so an empty list here is not
    // just a matter of timing.
    EXPECT_TRUE(machine.mdns->groups().empty());

    machine.mdns->fireClients(MDNSClientState::running);
    ASSERT_TRUE(advertised(machine));
    // The daemon renames itself: the service is withdrawn, then registered again.
    machine.mdns->fireClients(MDNSClientState::collision);
    ASSERT_TRUE(eventually([&] { return machine.mdns->groups()[0].resets == 1; }));
    machine.mdns->fireClients(MDNSClientState::running);
    ASSERT_TRUE(eventually([&] { return machine.mdns->groups()[0].commits == 2; }));
    // Registering again must not add a second copy next to the first.
    EXPECT_EQ(machine.mdns->groups()[0].services.size(), 1u);
}

TEST(BonjourAdvertiser, RestartReplacesTheRegistrationAndWithoutADaemonNothingHappens) {
    FakeMachine machine;
    BonjourAdvertiser advertiser(machine.mdns->factory());
    advertiser.start("Studio", 8080, "a.local");
    advertiser.start("Studio", 8081, "b.local");
    advertiser.stop();
    // Two starts made two clients, and after stop neither is alive: the second start replaced the
    // first instead of running beside it.
    EXPECT_EQ(machine.mdns->clientsMade(), 2);
    EXPECT_EQ(machine.mdns->clientsAlive(), 0);
    EXPECT_EQ(machine.mdns->liveGroups(), 0);

    machine.mdns->daemonRunning = false;
    advertiser.start("Studio", 8080, "a.local");
    EXPECT_EQ(advertiser.registeredName(), "");
    // Still the two clients from before: without a daemon the start adds none.
    EXPECT_EQ(machine.mdns->clientsMade(), 2);
}

} // namespace
} // namespace loftsound
