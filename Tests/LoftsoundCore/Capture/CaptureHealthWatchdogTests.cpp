/*
 * Feeds scripted callback totals to a CaptureHealthWatchdog, one per tick, and compares the text
 * of each answer with the expected one, then checks the text, equality and device need of
 * CaptureSource values. The watchdog keeps state between ticks, so a row is one history read from
 * left to right. In these rows a restart is asked for on the second tick in a row without growth,
 * and after three restarts the next such pair gives up.
 */
#include "LoftsoundCore/Capture/CaptureHealthWatchdog.h"
#include "LoftsoundCore/Capture/CaptureSource.h"

#include <gtest/gtest.h>

using namespace loftsound;

namespace {

// One step's expected answer written as text: "-" for nothing, else the action's description.
std::string answer(const std::optional<CaptureHealthAction>& a) {
    return a ? a->description() : "-";
}

} // namespace

TEST(CaptureHealthWatchdog, ActsOnCallbackHistories) {
    struct Case {
        const char* why;
        // Running totals, one per tick. A drop to a number above 0 counts as a new tap at work (20
        // to 5 recovers), while a drop to 0 (100 to 0) still counts as stale.
        std::vector<uint64_t> counts;
        std::vector<std::string> actions;
    } cases[] = {
        {"healthy capture", {10, 20, 30, 40}, {"-", "-", "-", "-"}},
        {"stall, then a new tap counting from 0 recovers",
         {10, 20, 20, 20, 5},
         {"-", "-", "-", "restart(attempt: 1)", "recovered"}},
        {"new tap that has not counted yet is still stale",
         {100, 100, 100, 0, 0, 3},
         {"-", "-", "restart(attempt: 1)", "-", "restart(attempt: 2)", "recovered"}},
        {"count that never grows gives up after three restarts, then waits for growth",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
         {"-", "restart(attempt: 1)", "-", "restart(attempt: 2)", "-", "restart(attempt: 3)", "-", "gaveUp",
          "-", "-", "recovered", "-"}},
        // Capture from the virtual speaker: the bridge keeps its running total across restarts.
        // A dead capture must not report "recovered" just because the total is above 0.
        {"dead virtual-speaker capture ends in gave-up",
         {500, 800, 800, 800, 800, 800, 800, 800, 800, 800, 800},
         {"-", "-", "-", "restart(attempt: 1)", "-", "restart(attempt: 2)", "-", "restart(attempt: 3)", "-",
          "gaveUp", "-"}},
        {"virtual-speaker capture that comes back after a restart recovers",
         {500, 800, 800, 800, 801, 900},
         {"-", "-", "-", "restart(attempt: 1)", "recovered", "-"}},
        {"recovery resets the attempts",
         {1, 1, 1, 2, 2, 2, 2, 2},
         {"-", "-", "restart(attempt: 1)", "recovered", "-", "restart(attempt: 1)", "-",
          "restart(attempt: 2)"}},
    };
    for (const auto& c : cases) {
        // Made anew for each row, because the last total and the attempts used so far carry over
        // from tick to tick.
        CaptureHealthWatchdog watchdog;
        // Guards the loop below: with fewer actions than counts, c.actions[i] would read past the
        // end.
        ASSERT_EQ(c.counts.size(), c.actions.size()) << c.why;
        for (size_t i = 0; i < c.counts.size(); ++i)
            EXPECT_EQ(answer(watchdog.tick(c.counts[i])), c.actions[i]) << c.why << ", step " << i + 1;
    }
}

TEST(CaptureSource, DescriptionsAndEquality) {
    EXPECT_EQ(CaptureSource::wholeMachine().description(), "wholeMac");
    EXPECT_EQ(CaptureSource::testTone().description(), "testTone");
    EXPECT_EQ(CaptureSource::silence().description(), "silence");
    EXPECT_EQ(CaptureSource::apps({7, 9}).description(), "apps([7, 9])");
    EXPECT_EQ(CaptureSource::apps({412, 418}).description(), "apps([412, 418])");
    EXPECT_EQ(CaptureSource::apps({}).description(), "apps([])");
    EXPECT_EQ(CaptureSource::apps({1, 2}), CaptureSource::apps({1, 2}));
    // Order is part of the identity: the same two ids swapped make a different source.
    EXPECT_NE(CaptureSource::apps({1, 2}), CaptureSource::apps({2, 1}));
    EXPECT_NE(CaptureSource::apps({}), CaptureSource::silence());
    EXPECT_TRUE(CaptureSource::wholeMachine().needsLiveDevice());
    // An empty app list still counts as an app capture, so it needs a device where silence does
    // not.
    EXPECT_TRUE(CaptureSource::apps({}).needsLiveDevice());
    EXPECT_FALSE(CaptureSource::testTone().needsLiveDevice());
    EXPECT_FALSE(CaptureSource::silence().needsLiveDevice());
}
