// The settings window's tab rules and the access card's texts and enable rules, as tables.

#include "LoftsoundMacKit/Settings/SettingsText.h"

#include <gtest/gtest.h>

using loftsound::SettingsText;

TEST(SettingsTabs, VisibleTabsFollowModeAndEdition) {
    struct Case {
        bool broadcast, eventEdition;
        QStringList tabs;
    } cases[] = {
        {false, false, {"sound", "access", "video"}},
        {true, false, {"broadcast", "sound", "access", "video"}},
        {false, true, {"sound", "access", "video", "event"}},
        {true, true, {"broadcast", "sound", "access", "video", "event"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsText::visibleTabs(c.broadcast, c.eventEdition), c.tabs)
            << c.broadcast << c.eventEdition;
    QStringList titles;
    for (const QString& tab : SettingsText::allTabs())
        titles << SettingsText::tabTitle(tab);
    EXPECT_EQ(titles, (QStringList{"Broadcast", "Sound", "Access", "Video", "Event"}));
}

TEST(SettingsTabs, SelectionFollowsTheMode) {
    struct Case {
        const char* tab;
        bool broadcast;
        const char* onAppear;
        const char* afterChange;
    } cases[] = {
        {"sound", true, "broadcast", "broadcast"},  {"video", true, "broadcast", "broadcast"},
        {"broadcast", false, "broadcast", "sound"}, {"access", false, "access", "access"},
        {"event", false, "event", "event"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsText::tabOnAppear(c.tab, c.broadcast), c.onAppear) << c.tab;
        EXPECT_EQ(SettingsText::tabAfterModeChange(c.tab, c.broadcast), c.afterChange) << c.tab;
    }
    EXPECT_EQ(SettingsText::attentionTabs(false), QStringList{"access"});
    EXPECT_TRUE(SettingsText::attentionTabs(true).isEmpty());
}

TEST(AccessCardText, LabelRuleAndNormalising) {
    struct Case {
        QString draft;
        QString label;
        bool valid;
    } cases[] = {
        {"  Studio-B \t", "studio-b", true},
        {"", "", false},
        {"my_room", "my_room", false},
        {"caf\u00e9", "caf\u00e9", false},
        {"-studio", "-studio", false},
        {"studio-", "studio-", false},
        {QString(63, 'a'), QString(63, 'a'), true},
        {QString(64, 'a'), QString(64, 'a'), false},
        {"\nstudio", "\nstudio", false}, // line breaks are not trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsText::normalisedLabel(c.draft), c.label) << c.draft.toStdString();
        EXPECT_EQ(SettingsText::isValidLabel(SettingsText::normalisedLabel(c.draft)), c.valid)
            << c.draft.toStdString();
    }
}

TEST(AccessCardText, ApplyEnabling) {
    struct Case {
        const char* draft;
        bool checking;
        bool enabled;
    } cases[] = {
        {"studio", false, false}, {"Studio", false, false}, {" studio", false, true},
        {"kitchen", false, true}, {"kitchen", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsText::canApply(c.draft, "studio", c.checking), c.enabled) << c.draft << c.checking;
}

TEST(AccessCardText, StatusLines) {
    const QString taken = " is already used by another device on this network \u2014 pick another name.";
    struct Case {
        bool invalid, checking;
        QString takenLabel, hostStatus, text;
        bool warns;
    } cases[] = {
        {true, false, "", "active",
         "Letters, digits and hyphens only (up to 63), not starting or ending with a hyphen.", true},
        {false, true, "", "active", "Checking that  new room .local is free\u2026", false},
        {false, false, "kitchen", "active", "kitchen.local" + taken, true},
        {false, false, "", "", "Publishing studio.local\u2026", false},
        {false, false, "", "starting", "Publishing studio.local\u2026", false},
        {false, false, "", "active", "On the phone, open  studio.local  in Safari.", false},
        {false, false, "", "conflict", "studio.local" + taken, true},
        {false, false, "", "failed(-65537)",
         "Couldn\u2019t publish studio.local \u2014 phones can still use the computer\u2019s own name.",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsText::accessStatus(c.invalid, c.checking, " New Room ", c.takenLabel, c.hostStatus,
                                             "studio"),
                  c.text);
        EXPECT_EQ(SettingsText::accessStatusWarns(c.invalid, c.takenLabel, c.hostStatus), c.warns)
            << c.text.toStdString();
    }
}

TEST(AccessCardText, AddressHintDropsTheScheme) {
    const QString head = "Android, Windows and TVs can\u2019t open .local names \u2014 on those, type  ";
    const QString tail = "  (the QR code already uses it).";
    EXPECT_EQ(SettingsText::addressHint("https://192.168.1.20:7789"), head + "192.168.1.20:7789" + tail);
    EXPECT_EQ(SettingsText::addressHint("http://10.0.0.7"), head + "10.0.0.7" + tail);
    EXPECT_EQ(SettingsText::addressHint(""), "");
}

TEST(LevelsCardText, GainLabelDropsTheFraction) {
    struct Case {
        double percent;
        const char* text;
    } cases[] = {{0, "0%"}, {99.9, "99%"}, {150.7, "150%"}, {200, "200%"}};
    for (const auto& c : cases)
        EXPECT_EQ(SettingsText::gainLabel(c.percent), c.text) << c.percent;
}

TEST(DevicesCardText, RoundTrip) {
    EXPECT_EQ(SettingsText::roundTrip(12.6), "13 ms");
    EXPECT_EQ(SettingsText::roundTrip(0.4), "0 ms");
    EXPECT_EQ(SettingsText::roundTrip(QVariant()), "\u2026");
}
