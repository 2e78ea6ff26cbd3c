/*
 * Checks the wording and number formatting of the panel's texts by calling static functions of
 * `PanelText` directly, so it needs neither an application nor a window. Time is passed in as an
 * argument, which lets the countdown cases run without waiting. Most tests walk a small table of
 * inputs and expected results, and a failing row of the countdown table prints its input.
 */
#include "LoftsoundMacKit/Panel/PanelText.h"

#include <gtest/gtest.h>

using loftsound::PanelText;

TEST(PanelText, GroupsTheCodeInThrees) {
    EXPECT_EQ(PanelText::groupedCode("042817"), "042 817"); // a leading zero stays in the first group
    EXPECT_EQ(PanelText::groupedCode("123456"), "123 456");
    EXPECT_EQ(PanelText::groupedCode(""), "");
}

TEST(PanelText, CountdownAndRing) {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    struct Case {
        // Milliseconds from `now` to the expiry; negative once the code has expired.
        qint64 leftMs;
        const char* text;
        double fraction;
    } cases[] = {
        {600000, "New code in 10:00", 1.0},        // a fresh code: the full ring
        {599500, "New code in 9:59", 599.0 / 600}, // no fractions: whole seconds left
        {61000, "New code in 1:01", 61.0 / 600},
        {9000, "New code in 0:09", 9.0 / 600},
        {0, "New code in 0:00", 0.0},
        {-5000, "New code in 0:00", 0.0}, // expired, the next code not yet published: empty ring
    };
    for (const auto& c : cases) {
        const QDateTime expires = now.addMSecs(c.leftMs);
        EXPECT_EQ(PanelText::countdown(expires, now), c.text) << c.leftMs;
        // The ring uses the same whole seconds as the text, so the two agree: 599500 ms counts as
        // 599 s, which gives 9:59 and 599/600.
        EXPECT_DOUBLE_EQ(PanelText::fractionLeft(expires, now, 600), c.fraction) << c.leftMs;
    }
    // A lifetime of zero gives an empty ring instead of a division by zero, even with 10 seconds
    // left.
    EXPECT_EQ(PanelText::fractionLeft(now.addSecs(10), now, 0), 0.0);
}

TEST(PanelText, ModeChipsFollowTheDelay) {
    struct Case {
        int delayMs;
        const char* chip;
    } cases[] = {{500, "500 ms delay"}, {1000, "1 s delay"}, {2000, "2 s delay"}, {60000, "1 min delay"}};
    for (const auto& c : cases) {
        const QVariantList chips = PanelText::modeChips(c.delayMs);
        ASSERT_EQ(chips.size(), 2);
        // The first card's chips stay the same whatever the Broadcast delay is.
        EXPECT_EQ(chips[0].toStringList(), (QStringList{"Lossless", "~20 ms"}));
        EXPECT_EQ(chips[1].toStringList(), (QStringList{c.chip, "Auto-sync"}));
    }
}

TEST(PanelText, BroadcastSummaryAndOffsets) {
    // Without a measured spread the summary is the count alone; only a count of 1 takes the
    // singular.
    EXPECT_EQ(PanelText::syncSummary(0, QVariant()), "0 devices");
    EXPECT_EQ(PanelText::syncSummary(1, QVariant()), "1 device");
    EXPECT_EQ(PanelText::syncSummary(2, 0.3), QString::fromUtf8("2 devices · ±1 ms")); // never below ±1
    EXPECT_EQ(PanelText::syncSummary(3, 30.4), QString::fromUtf8("3 devices · ±30 ms"));

    EXPECT_EQ(PanelText::syncOffset(QVariant(), 500, 0), QString::fromUtf8("measuring…"));
    EXPECT_EQ(PanelText::syncOffset(500.0, 500, 0), "+0.0 ms"); // exactly on target
    EXPECT_EQ(PanelText::syncOffset(520.0, 500, 0), "+20.0 ms");
    EXPECT_EQ(PanelText::syncOffset(470.0, 500, 0), "-30.0 ms");
    // The offset is the measured value minus the delay minus the latency: 560 - 500 - 45.5 = 14.5.
    EXPECT_EQ(PanelText::syncOffset(560.0, 500, 45.5), "+14.5 ms"); // the device's own latency counts
}

TEST(PanelText, NoticesTipsAndAddress) {
    EXPECT_EQ(PanelText::healthTitle(1), QString::fromUtf8("Reconnecting sound…"));
    EXPECT_EQ(PanelText::healthSymbol(1), "arrow.triangle.2.circlepath");
    EXPECT_EQ(PanelText::healthTitle(2), QString::fromUtf8("Sound isn’t recovering"));
    EXPECT_EQ(PanelText::healthDetail(2), "Quit and reopen Loftsound.");
    EXPECT_EQ(PanelText::healthSymbol(2), "exclamationmark.triangle.fill");
    // An unknown health value falls back to the text for 1, so only 2 tells the user to quit.
    EXPECT_EQ(PanelText::healthTitle(7), PanelText::healthTitle(1)); // anything but unavailable

    EXPECT_TRUE(PanelText::phoneAppTip(true).contains("in sync in the background"));
    EXPECT_TRUE(PanelText::phoneAppTip(false).contains("with even less delay"));
    EXPECT_EQ(PanelText::footerAddress(""), "No network address");
    EXPECT_EQ(PanelText::footerAddress("http://studio.local:7788"), "http://studio.local:7788");
}
