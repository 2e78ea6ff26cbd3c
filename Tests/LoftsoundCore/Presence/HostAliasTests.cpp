/*
 * Runs MDNSHostAlias against a FakeMachine and its fake daemon: which labels are valid, how
 * reports become a status, what is registered as addresses change, how stopping cleans up, and
 * when the probe says a name is taken. A test first sets up the machine, then hands
 * `machine.system()` to the alias and calls `start`. The work happens on the alias's queue, so
 * tests wait with `eventually` for an effect in the fake before they fire reports or compare
 * records. Once a report has been fired, `status()` can be read directly.
 */
#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundCore/Presence/FakeMDNS.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace loftsound {
namespace {

using test::address;
using test::eventually;
using test::FakeMachine;
using test::FakeMDNS;
using Status = MDNSHostAlias::Status;
using namespace std::chrono_literals;

TEST(HostAliasLabel, FollowsTheLabelRule) {
    struct Row {
        std::string label;
        bool valid;
        const char* why;
    };
    // Two rows depend on how C++ reads literals. The non-ASCII label is split because a hex escape
    // swallows every hex digit after it, and the "c" would become part of the escape. The last row
    // passes its length, 5, since without it the string would end at the NUL and become the valid
    // label "mac".
    const Row rows[] = {
        {"loftsound", true, "the default label"},
        {"Mac-Studio-2", true, "letters of either case, digits and inner hyphens"},
        {std::string(63, 'a'), true, "63 characters is the longest label"},
        {"a", true, "one character"},
        {"7", true, "a digit alone"},
        {"", false, "empty"},
        {std::string(64, 'a'), false, "64 characters"},
        {"-mac", false, "leading hyphen"},
        {"mac-", false, "trailing hyphen"},
        {"-", false, "only a hyphen"},
        {"mac_studio", false, "underscore"},
        {"mac.studio", false, "dot: would be two labels"},
        {"mac studio", false, "space"},
        {"m\xc3\xa4"
         "c",
         false, "non-ASCII letter"},
        {std::string("mac\0x", 5), false, "embedded NUL"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(MDNSHostAlias::isValidLabel(row.label), row.valid) << row.why;
}

TEST(HostAliasStatus, FollowsTheDaemonsReportsOnTheRecords) {
    // The reports are fired in order at one group, and `expected` is the status after the last of
    // them.
    struct Row {
        std::vector<std::pair<MDNSGroupState, int>> reports;
        Status expected;
        const char* why;
    };
    const Row rows[] = {
        {{}, Status::starting(), "nothing reported yet"},
        {{{MDNSGroupState::uncommitted, 0}, {MDNSGroupState::registering, 0}},
         Status::starting(),
         "still probing"},
        {{{MDNSGroupState::registering, 0}, {MDNSGroupState::established, 0}},
         Status::active(),
         "established"},
        {{{MDNSGroupState::collision, 0}}, Status::conflict(), "another device holds the name"},
        {{{MDNSGroupState::failure, -5}}, Status::failed(-5), "a failure carries the library's code"},
        {{{MDNSGroupState::established, 0}, {MDNSGroupState::collision, 0}},
         Status::conflict(),
         "later conflict"},
        {{{MDNSGroupState::established, 0}, {MDNSGroupState::registering, 0}},
         Status::active(),
         "probing again does not set starting again"},
        {{{MDNSGroupState::collision, 0}, {MDNSGroupState::established, 0}},
         Status::active(),
         "the last wins"},
    };
    for (const auto& row : rows) {
        // A new machine for each row, so the group under test is always index 0 and no status
        // carries over.
        FakeMachine machine;
        machine.setAddresses({address("eth0", "192.168.1.20")});
        MDNSHostAlias alias("loftsound", machine.system());
        alias.start();
        // `fireGroup` throws for a group that does not exist yet, so the reports have to wait
        // until the alias has made one.
        ASSERT_TRUE(eventually([&] { return machine.mdns->groups().size() == 1; })) << row.why;
        for (auto [state, error] : row.reports)
            machine.mdns->fireGroup(0, state, error);
        // Reports hop onto the alias's queue; reading the status queues behind them.
        EXPECT_EQ(alias.status(), row.expected) << row.why << ": got " << toString(alias.status());
    }
}

TEST(HostAliasStatus, MapsEachGroupStateOnItsOwn) {
    // Absent means "leave the status as it is". That is how an active alias stays active when its
    // records are probed again, and why one that has heard nothing else remains in starting.
    EXPECT_EQ(MDNSHostAlias::statusAfter(MDNSGroupState::uncommitted, 0), std::nullopt);
    EXPECT_EQ(MDNSHostAlias::statusAfter(MDNSGroupState::registering, 0), std::nullopt);
    EXPECT_EQ(MDNSHostAlias::statusAfter(MDNSGroupState::established, 0), Status::active());
    EXPECT_EQ(MDNSHostAlias::statusAfter(MDNSGroupState::collision, 0), Status::conflict());
    EXPECT_EQ(MDNSHostAlias::statusAfter(MDNSGroupState::failure, -12), Status::failed(-12));
    EXPECT_EQ(toString(Status::failed(-1)), "failed(-1)");
}

TEST(HostAlias, RegistersOneRecordPerAddressOnItsInterface) {
    FakeMachine machine;
    // The eth9 entry has no index in the machine's table and its text is no IPv4 address; it must
    // leave no record and must not spoil the status.
    machine.setAddresses({address("eth0", "192.168.1.20"), address("eth0", "192.168.1.21"),
                          address("wlan0", "10.0.0.5"), address("eth9", "not-an-address")});
    MDNSHostAlias alias("Studio", machine.system());
    EXPECT_EQ(alias.hostName(), "Studio.local");
    EXPECT_EQ(alias.status(), Status::starting());
    EXPECT_EQ(machine.mdns->clientsMade(), 0) << "construction starts nothing";
    alias.start();
    // Waiting for the group alone is not enough: it becomes visible before its addresses are
    // added, and the commit comes after them.
    ASSERT_TRUE(
        eventually([&] { return !machine.mdns->groups().empty() && machine.mdns->groups()[0].commits; }));
    auto group = machine.mdns->groups()[0];
    using Record = FakeMDNS::AddressRecord;
    // The indexes come from FakeMachine's table, eth0 as 2 and wlan0 as 3, so two addresses on one
    // interface share an index. The label keeps its capital letter.
    EXPECT_EQ(group.addresses, (std::vector<Record>{{2, "Studio.local", "192.168.1.20"},
                                                    {2, "Studio.local", "192.168.1.21"},
                                                    {3, "Studio.local", "10.0.0.5"}}));
    EXPECT_EQ(group.commits, 1);
    // A commit only sends the records. The status moves when the daemon reports, and the fake
    // reports nothing unless told to.
    EXPECT_EQ(alias.status(), Status::starting());
}

TEST(HostAlias, FailedRecordCallSetsFailedButTheOthersAreStillRegistered) {
    FakeMachine machine;
    machine.mdns->addAddressError = -14;
    machine.mdns->addAddressErrorIP = "192.168.1.20";
    machine.setAddresses({address("eth0", "192.168.1.20"), address("wlan0", "10.0.0.5")});
    MDNSHostAlias alias("loftsound", machine.system());
    alias.start();
    ASSERT_TRUE(
        eventually([&] { return !machine.mdns->groups().empty() && machine.mdns->groups()[0].commits; }));
    // The refused address is missing and the one after it is present, so the error did not end the
    // loop over the addresses.
    EXPECT_EQ(machine.mdns->groups()[0].addresses.size(), 1u);
    // The commit that followed does not wipe out the error from the refused record.
    EXPECT_EQ(alias.status(), Status::failed(-14));
}

TEST(HostAlias, WithoutADaemonTheStatusIsFailedAndNothingIsRegistered) {
    FakeMachine machine;
    machine.mdns->daemonRunning = false;
    machine.setAddresses({address("eth0", "192.168.1.20")});
    MDNSHostAlias alias("loftsound", machine.system());
    alias.start();
    // The fake refuses with `noDaemonError`, which is -26, yet the status carries -1: the code
    // from a failed connection is not passed on, unlike the codes in later reports.
    ASSERT_TRUE(eventually([&] { return alias.status() == Status::failed(-1); }));
    EXPECT_TRUE(machine.mdns->groups().empty());
}

TEST(HostAlias, LosingTheDaemonSetsFailed) {
    FakeMachine machine;
    machine.setAddresses({address("eth0", "192.168.1.20")});
    MDNSHostAlias alias("loftsound", machine.system());
    alias.start();
    ASSERT_TRUE(eventually([&] { return machine.mdns->groups().size() == 1; }));
    // Makes the alias active first, so the failure below has to replace a good status and not just
    // the initial one.
    machine.mdns->fireGroup(0, MDNSGroupState::established);
    machine.mdns->fireClients(MDNSClientState::failure, -23);
    EXPECT_EQ(alias.status(), Status::failed(-23));
}

TEST(HostAlias, NoAddressesRegistersNothingUntilOneAppears) {
    FakeMachine machine;
    MDNSHostAlias alias("loftsound", machine.system(20ms));
    alias.start();
    // Several reads show that the check keeps running while the list is empty. The short interval
    // passed above makes this quick.
    ASSERT_TRUE(eventually([&] { return machine.addressReads() >= 3; }));
    // With nothing to register, the alias does not even connect to the daemon.
    EXPECT_EQ(machine.mdns->clientsMade(), 0);
    EXPECT_EQ(alias.status(), Status::starting());

    machine.setAddresses({address("wlan0", "10.0.0.5")});
    ASSERT_TRUE(eventually([&] { return machine.mdns->groups().size() == 1; }));
    // The first address is read by index below, so the records must be complete before that line
    // runs.
    ASSERT_TRUE(eventually([&] { return machine.mdns->groups()[0].commits == 1; }));
    EXPECT_EQ(machine.mdns->groups()[0].addresses[0].ip, "10.0.0.5");
}

TEST(HostAlias, AnAddressChangeReplacesEveryRecordAndAnUnchangedListSendsNothing) {
    FakeMachine machine;
    machine.setAddresses({address("eth0", "192.168.1.20"), address("wlan0", "10.0.0.5")});
    MDNSHostAlias alias("loftsound", machine.system(20ms));
    alias.start();
    ASSERT_TRUE(eventually([&] { return machine.mdns->groups().size() == 1; }));
    int reads = machine.addressReads();
    // The count goes up when a read begins, before the alias has compared the list. Three further
    // reads therefore mean that at least two comparisons of an unchanged list have finished.
    ASSERT_TRUE(eventually([&] { return machine.addressReads() >= reads + 3; }));
    EXPECT_EQ(machine.mdns->clientsMade(), 1) << "same list, same order: no new registration";
    machine.mdns->fireGroup(0, MDNSGroupState::established);

    // Same addresses in another order count as a change.
    machine.setAddresses({address("wlan0", "10.0.0.5"), address("eth0", "192.168.1.20")});
    // Waits for this change to be acted on before making the next. Two changes within one interval
    // would be seen as one, and the count would never reach 3.
    ASSERT_TRUE(eventually([&] { return machine.mdns->clientsMade() == 2; }));
    machine.setAddresses({address("wlan0", "10.0.0.9")});
    ASSERT_TRUE(eventually([&] { return machine.mdns->clientsMade() == 3; }));
    ASSERT_TRUE(
        eventually([&] { return machine.mdns->groups().size() == 3 && machine.mdns->groups()[2].commits; }));
    // One snapshot for the checks below. Each change brought a new client with a new group, so
    // index 2 belongs to the third list.
    auto groups = machine.mdns->groups();
    EXPECT_FALSE(groups[0].alive);
    EXPECT_FALSE(groups[1].alive);
    EXPECT_TRUE(groups[2].alive);
    // The connections of the earlier registrations are gone as well, not just their groups.
    EXPECT_EQ(machine.mdns->clientsAlive(), 1);
    EXPECT_EQ(groups[2].addresses,
              (std::vector<FakeMDNS::AddressRecord>{{3, "loftsound.local", "10.0.0.9"}}));
    EXPECT_EQ(alias.status(), Status::active()) << "re-registering does not set starting again";

    // A late report about records already withdrawn does not touch the status.
    machine.mdns->fireGroup(0, MDNSGroupState::collision);
    EXPECT_EQ(alias.status(), Status::active());
    // The same report from the current group does change the status, which shows that the one
    // before was ignored for its origin and not for its kind.
    machine.mdns->fireGroup(2, MDNSGroupState::collision);
    EXPECT_EQ(alias.status(), Status::conflict());
}

TEST(HostAlias, StopRightAfterStartLeavesNoTimerAndNoConnection) {
    FakeMachine machine;
    machine.setAddresses({address("eth0", "192.168.1.20")});
    MDNSHostAlias alias("loftsound", machine.system(10ms));
    alias.start();
    // By the time `stop` returns, the queued start has run and everything it made is withdrawn, so
    // the counts below are checked without waiting.
    alias.stop();
    EXPECT_EQ(machine.mdns->clientsMade(), 1) << "the queued start ran first";
    EXPECT_EQ(machine.mdns->clientsAlive(), 0);
    EXPECT_EQ(machine.mdns->liveGroups(), 0);
    // Taken after stopping, so a single later read would show. The new address would also cause a
    // new connection if a check still ran.
    int reads = machine.addressReads();
    machine.setAddresses({address("eth0", "192.168.1.99")});
    std::this_thread::sleep_for(100ms); // ten check intervals: none may run
    EXPECT_EQ(machine.addressReads(), reads);
    EXPECT_EQ(machine.mdns->clientsMade(), 1);
    alias.stop(); // twice is fine
}

TEST(HostAlias, DestroyingWithdrawsTheRecords) {
    FakeMachine machine;
    machine.setAddresses({address("eth0", "192.168.1.20")});
    {
        // The inner scope ends the alias without a call to `stop`. Its destructor has to finish
        // the withdrawal before it returns, because the counts after the scope are read at once.
        MDNSHostAlias alias("loftsound", machine.system());
        alias.start();
        ASSERT_TRUE(eventually([&] { return machine.mdns->liveGroups() == 1; }));
    }
    EXPECT_EQ(machine.mdns->liveGroups(), 0);
    EXPECT_EQ(machine.mdns->clientsAlive(), 0);
}

TEST(HostAliasProbe, NonPositiveTimeoutAnswersFalseWithoutAsking) {
    FakeMachine machine;
    // NaN is in the list because it compares false with everything: a plain `timeout <= 0` test
    // would let it through.
    for (double timeout : {0.0, -1.0, std::nan("")})
        EXPECT_FALSE(MDNSHostAlias::isTakenByAnotherDevice("loftsound", timeout, machine.system()));
    // The answer comes before any connection is made, not from a query that was cut short.
    EXPECT_EQ(machine.mdns->clientsMade(), 0);
}

TEST(HostAliasProbe, AnswerFromAnotherDeviceCountsAtOnce) {
    FakeMachine machine;
    machine.setAddresses({address("eth0", "192.168.1.20")});
    // The machine's own address answers first and must be passed over; the second address is not
    // in its list and settles the result.
    machine.mdns->answers["loftsound.local"] = {"192.168.1.20", "192.168.1.77"};
    // The deadline is an hour away (far past the test's time limit): only the answer can end the wait.
    EXPECT_TRUE(MDNSHostAlias::isTakenByAnotherDevice("loftsound", 3600, machine.system()));
    // The probe asks once, for the label with ".local" added.
    EXPECT_EQ(machine.mdns->queries(), std::vector<std::string>{"loftsound.local"});
    // The probe's connection is closed by the time it returns.
    EXPECT_EQ(machine.mdns->clientsAlive(), 0);
}

TEST(HostAliasProbe, DoubtfulCasesAnswerFalse) {
    {
        SCOPED_TRACE("only this machine's own addresses answer");
        FakeMachine machine;
        machine.setAddresses({address("eth0", "192.168.1.20"), address("wlan0", "10.0.0.5")});
        machine.mdns->answers["loftsound.local"] = {"192.168.1.20", "10.0.0.5"};
        // These answers prove nothing about another device, so the short timeout bounds how long
        // the probe can go on waiting.
        EXPECT_FALSE(MDNSHostAlias::isTakenByAnotherDevice("loftsound", 0.2, machine.system()));
        EXPECT_EQ(machine.mdns->clientsAlive(), 0);
    }
    {
        SCOPED_TRACE("nobody answers");
        FakeMachine machine;
        // The query starts but its handler is never called, so here only the timeout can end the
        // probe.
        EXPECT_FALSE(MDNSHostAlias::isTakenByAnotherDevice("loftsound", 0.2, machine.system()));
    }
    {
        SCOPED_TRACE("no daemon");
        FakeMachine machine;
        machine.mdns->daemonRunning = false;
        // With an hour's timeout, this returns in time only if a failed connection ends the probe
        // immediately.
        EXPECT_FALSE(MDNSHostAlias::isTakenByAnotherDevice("loftsound", 3600, machine.system()));
    }
    {
        SCOPED_TRACE("the query cannot start");
        FakeMachine machine;
        machine.mdns->queryFails = true;
        // This foreign address would make the answer true if the query ran, so a false result
        // shows that the failure was noticed.
        machine.mdns->answers["loftsound.local"] = {"192.168.1.77"};
        EXPECT_FALSE(MDNSHostAlias::isTakenByAnotherDevice("loftsound", 3600, machine.system()));
    }
}

} // namespace
} // namespace loftsound
