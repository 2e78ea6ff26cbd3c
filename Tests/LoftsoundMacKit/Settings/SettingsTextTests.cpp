// The settings window's tab rules and the cards' texts and enable rules, as tables; the programs'
// icons from desktop entries.

#include "../Panel/PanelTestSupport.h"

#include "LoftsoundMacKit/Settings/AppIcons.h"
#include "LoftsoundMacKit/Settings/SettingsText.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using loftsound::SettingsText;
namespace AppIcons = loftsound::AppIcons;

// Broadcast comes first and only in broadcast mode, Event comes last and only in the event
// edition; the three tabs between them keep their order. The four rows are all the combinations of
// the two flags.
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
    // The titles are collected in the order of allTabs, so this one comparison pins both that
    // order and each tab's wording.
    QStringList titles;
    for (const QString& tab : SettingsText::allTabs())
        titles << SettingsText::tabTitle(tab);
    EXPECT_EQ(titles, (QStringList{"Broadcast", "Sound", "Access", "Video", "Event"}));
}

// The two functions differ in one row: with broadcast mode off, a "broadcast" tab is kept when the
// window appears, but a mode change moves it to "sound". With the mode on, both go to "broadcast"
// whichever tab was selected.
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
        // The same flag goes to both calls; for tabAfterModeChange it is the mode after the
        // change.
        EXPECT_EQ(SettingsText::tabOnAppear(c.tab, c.broadcast), c.onAppear) << c.tab;
        EXPECT_EQ(SettingsText::tabAfterModeChange(c.tab, c.broadcast), c.afterChange) << c.tab;
    }
    EXPECT_EQ(SettingsText::attentionTabs(false), QStringList{"access"});
    EXPECT_TRUE(SettingsText::attentionTabs(true).isEmpty());
}

// Normalising trims spaces and tabs at the ends and lower-cases, and repairs nothing else. An
// underscore, an accented letter or a hyphen at either end passes through unchanged, so that the
// validity check can refuse it. The length limit is inclusive: 63 characters pass, 64 do not.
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
        // Validity is asked of the normalised label, not the raw draft: "  Studio-B \t" counts as
        // valid because it has become "studio-b" by then.
        EXPECT_EQ(SettingsText::isValidLabel(SettingsText::normalisedLabel(c.draft)), c.valid)
            << c.draft.toStdString();
    }
}

// The draft is compared with the current label, "studio", ignoring case but not spaces: "Studio"
// is no change and leaves Apply disabled, while " studio" enables it. A running check disables
// Apply even for a new label.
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

// An invalid draft, a running check and a taken label each take precedence over the host status,
// which is "active" in those rows. Only when none of them applies does the line report on
// publishing. An empty status reads the same as "starting".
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
        // The draft " New Room " is lower-cased but not trimmed for display, which is where the
        // two spaces after "that" and the one before ".local" come from. The last argument is the
        // label in use, and the publishing lines name that one instead.
        EXPECT_EQ(SettingsText::accessStatus(c.invalid, c.checking, " New Room ", c.takenLabel, c.hostStatus,
                                             "studio"),
                  c.text);
        // The warning rule is not told about a running check, and a failed publish does not warn
        // either, because the computer's own name still works. A conflict does warn, like a taken
        // label.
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

// The percentage is cut, not rounded: 99.9 shows as 99%, so the label reads 100% only once the
// gain has reached it.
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

// An empty list of captured programs stands for the whole computer. No single program counts as
// captured then, so its own switch is off although its sound is included. IDs are compared with
// case: "VLC" is not "vlc".
TEST(SourcesCardText, WholeComputerAndAppSwitches) {
    EXPECT_TRUE(SettingsText::capturesWholeComputer({}));
    EXPECT_FALSE(SettingsText::capturesWholeComputer({"vlc"}));
    EXPECT_TRUE(SettingsText::isCaptured({"chromium", "vlc"}, "vlc"));
    EXPECT_FALSE(SettingsText::isCaptured({"chromium", "vlc"}, "VLC"));
    EXPECT_FALSE(SettingsText::isCaptured({}, "vlc"));
}

// State 0 is granted, 1 can still be asked for, and 2 has to be changed in the system's settings.
// The general button follows the state alone; the screen button also disappears when a problem is
// reported, since no permission would solve it. The restart offer stays in both cases.
TEST(PermissionsCardText, RowsByState) {
    const QString wayland = "Screen video needs an X11 session.";
    struct Case {
        int state;
        QString problem;
        const char* mark;
        const char* button;
        const char* screenButton;
        QString detail;
        bool restart;
    } cases[] = {
        {0, "", "checkmark.circle.fill", "", "", "The computer\u2019s screen on the phone.", false},
        {1, "", "exclamationmark.circle.fill", "Allow\u2026", "Allow\u2026",
         "The computer\u2019s screen on the phone. Loftsound applies it only after it restarts.", true},
        {2, "", "exclamationmark.circle.fill", "Open Settings", "Open Settings",
         "The computer\u2019s screen on the phone. Loftsound applies it only after it restarts.", true},
        // What the machine reports replaces the hint, and leaves nothing to allow or open.
        {2, wayland, "exclamationmark.circle.fill", "Open Settings", "",
         "The computer\u2019s screen on the phone. " + wayland, true},
        {1, wayland, "exclamationmark.circle.fill", "Allow\u2026", "",
         "The computer\u2019s screen on the phone. " + wayland, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsText::permissionMark(c.state), c.mark) << c.state;
        EXPECT_EQ(SettingsText::permissionButton(c.state), c.button) << c.state;
        EXPECT_EQ(SettingsText::screenButton(c.state, c.problem), c.screenButton) << c.state;
        EXPECT_EQ(SettingsText::screenDetail(c.state, c.problem), c.detail) << c.state;
        EXPECT_EQ(SettingsText::showsRestart(c.state), c.restart) << c.state;
    }
}

TEST(DriverCardText, Messages) {
    EXPECT_EQ(SettingsText::driverNotInstalled(), "The \"Loftsound\" output device is not installed yet.");
    EXPECT_EQ(SettingsText::driverInstalling(), "Installing\u2026 enter your password when asked.");
    // The reason is appended as it is and brings its own full stop.
    EXPECT_EQ(SettingsText::driverFailed("Cancelled."), "Install failed: Cancelled.");
}

// Value 0 is the marker for "Max per device", not a height. It has to count as a valid choice
// along with the four presets.
TEST(VideoCardText, SegmentsAndSelection) {
    QStringList labels;
    QList<int> values;
    // Each segment is a QVariant holding a map with "label" and "value", so the keys are part of
    // what is tested here.
    for (const QVariant& segment : SettingsText::videoSegments()) {
        labels << segment.toMap()["label"].toString();
        values << segment.toMap()["value"].toInt();
    }
    EXPECT_EQ(labels, (QStringList{"720p", "1080p", "1440p (2K)", "4K", "Max per device"}));
    EXPECT_EQ(values, (QList<int>{720, 1080, 1440, 2160, 0}));
    // "Max per device" is selected whatever quality is stored.
    EXPECT_EQ(SettingsText::videoSelection(true, 2160), 0);
    EXPECT_EQ(SettingsText::videoSelection(false, 1440), 1440);
    for (int value : {0, 720, 1080, 1440, 2160})
        EXPECT_TRUE(SettingsText::isVideoChoice(value)) << value;
    // Choices are matched exactly, not by range: 2161 is refused although it is just one above a
    // preset.
    for (int value : {-1, 480, 2161})
        EXPECT_FALSE(SettingsText::isVideoChoice(value)) << value;
}

// With the first argument false, the height picks the preset's name and its rate: 2160 reads as
// "4K" and about 35 Mb/s. The shared tail starts at the unit, so each expectation ends in its own
// number.
TEST(VideoCardText, Explanation) {
    const QString tail =
        " Mb/s. A window smaller than this is sent at its own size. 1440p and 4K want Wi\u2011Fi 6 or "
        "5 GHz close to the router \u2014 otherwise frames drop and the picture lags.";
    EXPECT_EQ(SettingsText::videoExplanation(false, 1080), "Up to 1080p at 60 fps, about 12" + tail);
    EXPECT_EQ(SettingsText::videoExplanation(false, 2160), "Up to 4K at 60 fps, about 35" + tail);
    // A stored height that is no preset reads as the default one.
    EXPECT_EQ(SettingsText::videoExplanation(false, 1000), "Up to 720p at 60 fps, about 6" + tail);
    // With the first argument true, the stored height is only the fallback for devices that do not
    // report what they can decode: 1440 appears as "1440p (2K)" and no rate is given.
    EXPECT_EQ(
        SettingsText::videoExplanation(true, 1440),
        "Every device gets the biggest picture it says it can decode, for example 1920\u00d71088 on a TV "
        "stick, never one it cannot show. Devices that do not say get 1440p (2K); pick that in the other "
        "options. Each size is its own screen capture and encoder: this uses more CPU, GPU, memory and "
        "Wi\u2011Fi, so watch the computer\u2019s load.");
}

// Desktop entries in two data folders: which one stands for a program, and the icon it names.
TEST(AppIconsTest, DesktopEntryLookup) {
    // The icon checks below make pixmaps, and Qt needs an application object before any pixmap
    // exists.
    loftsound::test::panelTestApplication();
    QTemporaryDir user, system;
    // Writes one entry below the folder's "applications", creating that and its "sub" folder
    // first; mkpath also succeeds when they exist. The file is closed when the lambda returns, so
    // a later lookup reads the full text.
    auto entry = [](const QTemporaryDir& folder, const QString& file, const QString& body) {
        QDir().mkpath(folder.path() + "/applications/sub");
        QFile out(folder.path() + "/applications/" + file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(body.toUtf8());
    };
    // By its Exec= line this entry also fits "tune-player", once "env", the assignment and the
    // path are taken off. The user's entry has to win over it, so "tune" must not come back.
    entry(system, "player.desktop",
          "[Desktop Entry]\nName=Player\nExec=env A=1 /opt/bin/tune-player %U\nIcon=tune\n");
    // Found for "Editor" by the last part of its dotted file name, as its Exec= names another
    // program.
    entry(system, "org.example.Editor.desktop", "[Desktop Entry]\nExec=ed-wrapper\nIcon=editor-icon\n");
    // One entry in a subfolder serves two cases: "surfer" matches its StartupWMClass whatever the
    // case, and "web" matches its Exec=.
    entry(system, "sub/browser.desktop", "[Desktop Entry]\nExec=web\nStartupWMClass=Surfer\nIcon=surf\n");
    // Only the [Desktop Entry] group counts. "postbox" appears just in an action's group, so
    // looking it up has to give an empty name.
    entry(system, "mail.desktop",
          "[Desktop Entry]\nExec=mailer\n[Desktop Action compose]\nExec=postbox\nIcon=wrong\n");
    // The user's own entry comes first; a file named like the program beats a matching Exec=.
    entry(user, "tune-player.desktop", "[Desktop Entry]\nExec=x\nIcon=/icons/own.png\n");
    entry(system, "other.desktop", "[Desktop Entry]\nExec=editor\nIcon=by-exec\n");
    // The order of this list is the order of precedence: the user's folder is searched before the
    // system's.
    const QStringList folders{user.path(), system.path()};
    struct Case {
        const char* app;
        const char* icon;
    } cases[] = {
        {"tune-player", "/icons/own.png"},
        {"Editor", "editor-icon"},
        {"surfer", "surf"},
        {"web", "surf"},
        {"postbox", ""},
        {"unknown", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppIcons::desktopIconName(c.app, folders), c.icon) << c.app;

    // An entry naming an image file gives that image; nothing found gives a null icon.
    QImage red(8, 8, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(system.path() + "/red.png"));
    entry(system, "painter.desktop", "[Desktop Entry]\nExec=painter\nIcon=" + system.path() + "/red.png\n");
    // The pixmap is asked for at the image's own size, 8 pixels, so the middle pixel is plain red
    // with no scaling involved.
    EXPECT_EQ(AppIcons::icon("painter", folders).pixmap(8).toImage().pixelColor(4, 4), QColor(Qt::red));
    EXPECT_TRUE(AppIcons::icon("no-such-program-anywhere", folders).isNull());
}

TEST(SettingsSyncText, DelayMenuAndHints) {
    QStringList labels;
    QList<int> values;
    for (const QVariant& choice : SettingsText::delayChoices()) {
        values << choice.toMap()["value"].toInt();
        labels << choice.toMap()["label"].toString();
    }
    EXPECT_EQ(values, (QList<int>{300, 500, 1000, 2000, 5000, 10000, 30000, 60000}));
    EXPECT_EQ(labels, (QStringList{"300 ms", "500 ms", "1 s", "2 s", "5 s", "10 s", "30 s", "1 min"}));
    // A stored delay that is no choice still gets its label.
    EXPECT_EQ(SettingsText::delayLabel(1500), "1 s");
    // Fractions are dropped in both units: 1500 ms is 1.5 s and reads "1 s", 150000 ms is 2.5
    // minutes and reads "2 min".
    EXPECT_EQ(SettingsText::delayLabel(150000), "2 min");

    EXPECT_EQ(SettingsText::codecHint("aac"), "192 kb/s per listener \u2014 hundreds can listen.");
    EXPECT_EQ(SettingsText::codecHint("pcm"),
              "Bit-perfect, ~1.6 Mb/s per listener \u2014 best for up to ~20 listeners.");
    EXPECT_EQ(SettingsText::codecBadge("aac"), "AAC");
    EXPECT_EQ(SettingsText::codecBadge("pcm"), "lossless");
    // An empty codec gets the same badge as "pcm".
    EXPECT_EQ(SettingsText::codecBadge(""), "lossless");
}

// Auto-sync needs a listener and must not be running already, which is state 1; the other states
// allow a new run. Tightening asks only for a listener, so it stays enabled during a run.
TEST(SettingsSyncText, EnableRules) {
    struct Case {
        int listeners, autoSyncState;
        bool autoSync, tighten;
    } cases[] = {{0, 0, false, false}, {0, 1, false, false}, {2, 0, true, true},
                 {2, 1, false, true},  {2, 2, true, true},   {2, 3, true, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsText::canRunAutoSync(c.listeners, c.autoSyncState), c.autoSync)
            << c.listeners << " " << c.autoSyncState;
        EXPECT_EQ(SettingsText::canTighten(c.listeners), c.tighten) << c.listeners;
    }
}

// The bound is the largest error by size, whatever its sign: -7.6 and 3.0 give ±8 ms. A listener
// without a measurement is counted but left out of the bound, and when none has one, the load is
// left out too. The load is rounded, 14.9 to 15.
TEST(SettingsSyncText, Summary) {
    // An empty argument becomes an invalid QVariant, so the key is present but holds no
    // measurement.
    const auto withError = [](QVariant errorMs) { return QVariantMap{{"errorMs", errorMs}}; };
    struct Case {
        QVariantList listeners;
        double load;
        QString text;
    } cases[] = {
        {{}, 12, "No listeners yet."},
        {{withError({}), withError({}), withError({})}, 4.8, "3 listening \u00b7 measuring\u2026"},
        {{withError(-7.6), withError(3.0)}, 3.2, "2 listening \u00b7 within \u00b18 ms \u00b7 ~3 Mb/s"},
        {{withError({}), withError(0.2)}, 14.9, "2 listening \u00b7 within \u00b10 ms \u00b7 ~15 Mb/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsText::syncSummary(c.listeners, c.load), c.text);
}

// The distance from target is the time heard behind, less the shared delay and the device's
// latency: 515.0 - 500 - 10 = +5.0 ms. Exactly 5 ms is still fine; 5.1 warns, and so does -6.0 on
// the early side. Parts the device did not report are left out of the line.
TEST(SettingsSyncText, MeasurementLine) {
    // The shared delay is 500 ms; the device's latency is 10 ms unless a case sets it.
    const auto device = [](std::initializer_list<std::pair<const QString, QVariant>> reported) {
        QVariantMap map{{"latencyMs", 10.0}};
        // Reported values are written after the default, so a case that gives its own latencyMs
        // replaces it.
        for (const auto& [key, value] : reported)
            map[key] = value;
        return map;
    };
    struct Case {
        QVariantMap listener;
        QString line;
        bool warns;
    } cases[] = {
        {device({}), "measuring\u2026", false},
        {device({{"clockRttMs", 12.4}}), "rtt 12 ms", false},
        {device({{"heardBehindMs", 515.0}, {"outputLatencyMs", 41.6}, {"clockRttMs", 8.0}}),
         "plays +5.0 ms from target \u00b7 speaker 42 ms \u00b7 rtt 8 ms", false},
        {device({{"heardBehindMs", 515.1}}), "plays +5.1 ms from target", true},
        {device({{"heardBehindMs", 504.0}}), "plays -6.0 ms from target", true},
        // Still applying another latency: that line alone, in orange, whatever else it reports.
        {device({{"appliedLatencyMs", -4.0}, {"heardBehindMs", 510.0}, {"clockRttMs", 9.0}}),
         "device still applies -4 ms", true},
        // Applying the latency set: the usual line.
        {device({{"appliedLatencyMs", 10.0}, {"heardBehindMs", 510.0}}), "plays +0.0 ms from target", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsText::measurementLine(c.listener, 500), c.line);
        EXPECT_EQ(SettingsText::measurementWarns(c.listener, 500), c.warns) << c.line.toStdString();
    }
}

// A measurement without a lateness means the device was not heard, and that is the only result
// that warns. Up to 1.0 ms either way counts as in sync; beyond that the line says what was
// corrected, to one decimal, so -23.46 reads -23.5.
TEST(SettingsSyncText, ResultLines) {
    const auto measured = [](QVariant lateness, int heard = 6) {
        // The percent sign in the name checks that a device's name comes out unchanged when the
        // numbers are put into the text.
        return QVariantMap{
            {"name", "Kitchen 100%"}, {"latenessMs", lateness}, {"blipsHeard", heard}, {"blipsPlayed", 8}};
    };
    struct Case {
        QVariantMap measurement;
        QString line;
        bool warns;
    } cases[] = {
        {measured({}, 2), "Kitchen 100%: not heard (2 of 8 blips) \u2014 turn it up or bring it closer",
         true},
        {measured(1.0), "Kitchen 100%: in sync (+1.0 ms)", false},
        {measured(-1.0), "Kitchen 100%: in sync (-1.0 ms)", false},
        {measured(1.2), "Kitchen 100%: was +1.2 ms off \u2014 corrected", false},
        {measured(-23.46), "Kitchen 100%: was -23.5 ms off \u2014 corrected", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SettingsText::resultLine(c.measurement), c.line);
        EXPECT_EQ(SettingsText::resultWarns(c.measurement), c.warns) << c.line.toStdString();
    }
    EXPECT_EQ(SettingsText::autoSyncProgress("Checking\u2026"),
              "Checking\u2026 Keep the room quiet for a few seconds.");
}

TEST(SettingsSyncText, LoadWarningAndStepper) {
    // The limit itself does not warn: 80 gives no text, 80.1 does, though the rounded figure it
    // shows is still 80.
    EXPECT_EQ(SettingsText::loadWarning(80), "");
    EXPECT_EQ(
        SettingsText::loadWarning(80.1),
        "About 80 Mb/s across all listeners \u2014 more than one Wi\u2011Fi access point usually carries. "
        "Lower the video quality or add access points.");
    struct Case {
        double value;
        const char* text;
    } values[] = {{0, "+0 ms"}, {12.4, "+12 ms"}, {-6, "-6 ms"}, {1005, "+1005 ms"}};
    // Zero carries a plus sign too, and a negative latency has a plain hyphen, unlike the step
    // buttons below, which use the true minus sign U+2212.
    for (const auto& c : values)
        EXPECT_EQ(SettingsText::latencyValue(c.value), c.text);
    EXPECT_EQ(SettingsText::stepLabel(-10), "\u221210");
    EXPECT_EQ(SettingsText::stepLabel(-1), "\u22121");
    EXPECT_EQ(SettingsText::stepLabel(1), "+1");
    EXPECT_EQ(SettingsText::stepLabel(10), "+10");
    EXPECT_EQ(SettingsText::stepName("Kitchen", 10), "Kitchen: +10 ms");
    EXPECT_EQ(SettingsText::stepName("Kitchen", -1), "Kitchen: \u22121 ms");
    // Without a device name the prefix goes together with its colon, leaving just the step.
    EXPECT_EQ(SettingsText::stepName("", 1), "+1 ms");
}

TEST(SettingsEventText, LinesAndChosenPaths) {
    EXPECT_EQ(SettingsText::logoLine(""), "No logo");
    EXPECT_EQ(SettingsText::logoLine("logo.png"), "Logo: logo.png");
    EXPECT_EQ(SettingsText::answerCount(0), "0 answers");
    EXPECT_EQ(SettingsText::answerCount(27), "27 answers");
    // A chosen file reaches the model as its path, spaces, "#" and "%" included; other URLs do not.
    const QString path = "/home/ada/My Pictures/#1 100%.png";
    // In a URL, "#" would start a fragment and "%" an escape, so the path survives only if fileUrl
    // encodes both and localPath decodes them again.
    EXPECT_EQ(SettingsText::localPath(SettingsText::fileUrl(path)), path);
    EXPECT_EQ(SettingsText::localPath(QUrl("https://example.com/logo.png")), "");
    // An empty URL, like a web address, gives an empty path.
    EXPECT_EQ(SettingsText::localPath(QUrl()), "");
    // An invalid QColor is how "no colour" is expressed, which keeps it apart from every real
    // colour, black included.
    EXPECT_FALSE(SettingsText::noColor().isValid());
}
