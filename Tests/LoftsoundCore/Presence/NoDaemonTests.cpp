// The live multicast DNS client on a machine without a reachable daemon: every test here points
// the system bus at a path that does not exist, so nothing can reach a real daemon or network.
#include "LoftsoundCore/Presence/LANPresence.h"
#include "LoftsoundCore/Presence/FakeMDNS.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace loftsound {
namespace {

using test::address;
using test::eventually;

// Before the bus library first reads it (it keeps the address once read).
const bool busPointsNowhere = [] {
    return setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/loftsound-test/system_bus_socket", 1) ==
           0;
}();

PresenceSystem liveDaemonWithAddresses() {
    auto system = PresenceSystem::live();
    system.localAddresses = [] { return std::vector<LocalAddress>{address("eth0", "192.168.1.20")}; };
    return system;
}

TEST(PresenceWithoutDaemon, AliasFailsAtOnceAndNothingHangs) {
    ASSERT_TRUE(busPointsNowhere);
    MDNSHostAlias alias("loftsound", liveDaemonWithAddresses());
    alias.start();
    EXPECT_TRUE(eventually([&] { return alias.status() == MDNSHostAlias::Status::failed(-1); }))
        << toString(alias.status());
    alias.stop();
}

TEST(PresenceWithoutDaemon, ProbeAnswersFalseWithoutWaitingForItsTimeout) {
    ASSERT_TRUE(busPointsNowhere);
    // An hour's time-out, far past the test's time limit: only an answer at once passes.
    EXPECT_FALSE(MDNSHostAlias::isTakenByAnotherDevice("loftsound", 3600, liveDaemonWithAddresses()));
}

TEST(PresenceWithoutDaemon, PresenceStartsAndStopsWithTheAliasFailed) {
    ASSERT_TRUE(busPointsNowhere);
    LANPresence presence(liveDaemonWithAddresses());
    presence.start("loftsound", 8080);
    ASSERT_NE(presence.hostAlias(), nullptr);
    EXPECT_TRUE(
        eventually([&] { return presence.hostAlias()->status() == MDNSHostAlias::Status::failed(-1); }));
    EXPECT_EQ(presence.preferredHost(), "loftsound.local") << "a failed alias is still preferred";
    presence.stop();
}

} // namespace
} // namespace loftsound
