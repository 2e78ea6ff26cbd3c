// The quick panel's views over the fake models, offscreen with the software renderer: colours,
// the mode switch, the rows of each state, the pairing card, the Broadcast summary and the footer.

#include "FakeModels.h"
#include "PanelTestSupport.h"

#include "LoftsoundMacKit/Design/Theme.h"
#include "LoftsoundMacKit/Panel/PanelClock.h"
#include "LoftsoundMacKit/Panel/QuickPanel.h"

#include <QClipboard>
#include <QPalette>
#include <QQuickView>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// The tests' fixed present. Expiry times are set relative to it, so countdown texts don't depend
// on when the tests run.
const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

// Qt derives the other palette colours from this single button colour, so a dark or a light grey
// is enough to switch the whole theme.
QPalette palette(bool dark) {
    return dark ? QPalette(QColor(30, 30, 30)) : QPalette(QColor(239, 239, 239));
}

// Holds the fakes, the clock and the panel built over them. A test sets the fields of the fakes,
// calls `show()` once, and after later changes calls `publish()` before it looks at the views.
// Clicks are checked through the call logs of the fakes or the signals of the panel.
class QuickPanelViewTest : public ::testing::Test {
protected:
    // The application is one static object shared by the tests, so the light palette is set again
    // here: a test that switched to dark would otherwise colour the ones after it.
    void SetUp() override {
        panelTestApplication();
        QApplication::setPalette(palette(false));
        pairing.codeExpiresAt = now.addSecs(600);
        pairing.qrImage = FakePairing::render("https://192.168.1.20:7789/?p=token");
        clock.setNow(now);
    }

    // Builds and shows the panel (after the fakes are set up).
    QQuickItem* show() {
        // The panel is given the addresses of the fixture's own fakes and clock, so later changes
        // to those members reach this same panel.
        panel = std::make_unique<QuickPanel>(PanelModels{&audio, &pairing, &permissions}, &clock);
        panel->window().show();
        nextFrame(panel->window());
        return panel->root();
    }
    // After a change of the fakes.
    void publish() {
        // Setting a field of a fake is a plain assignment; publishing is what announces it to the
        // views. The three models are published together, so a test need not track which one it
        // touched, and the frame afterwards lets bindings and layout catch up.
        audio.publish();
        pairing.publish();
        permissions.publish();
        nextFrame(panel->window());
    }
    QQuickView& window() { return panel->window(); }
    // `property` defaults to the drawn colour; the mode cards are read through `ownColor` instead.
    // A wrong item name throws in `item()` rather than giving an invalid colour.
    QColor colour(const char* name, const char* property = "color") {
        return item(panel->root(), name)->property(property).value<QColor>();
    }
    // The rows shown, top to bottom.
    std::vector<std::string> rows() {
        // Each visible row is paired with its top edge in the panel's coordinates, so sorting the
        // pairs gives the order on screen, whatever the order of the names in the list below.
        // Hidden rows must still exist in the tree, because `item()` throws for a name it can't
        // find.
        std::vector<std::pair<double, std::string>> shown;
        for (const char* name : {"header", "modeRow", "tiles", "permissionsNotice", "captureHealthNotice",
                                 "broadcastSummary", "pairingCard", "footer", "poweredBy"})
            if (QQuickItem* row = item(panel->root(), name); row->isVisible())
                shown.emplace_back(row->mapToItem(panel->root(), QPointF(0, 0)).y(), name);
        std::sort(shown.begin(), shown.end());
        std::vector<std::string> names;
        for (auto& [y, name] : shown)
            names.push_back(name);
        return names;
    }

    FakeAudio audio;
    FakePairing pairing;
    FakePermissions permissions;
    PanelClock clock{false};
    // Declared after the fakes and the clock, so it is destroyed before them; the panel holds
    // pointers to these members.
    std::unique_ptr<QuickPanel> panel;
};

} // namespace

TEST_F(QuickPanelViewTest, KitColoursFollowThePaletteWithoutRebuilding) {
    // Kept to compare with the root after the palette change: the same pointer shows that the
    // views were not built again.
    QQuickItem* root = show();
    EXPECT_EQ(root->property("color").value<QColor>(), Theme::light.panel);
    EXPECT_EQ(colour("headerBadge"), QColor(176, 99, 56)); // accent, light
    EXPECT_EQ(colour("communicatorCard", "ownColor"), QColor(176, 99, 56));
    EXPECT_EQ(colour("broadcastCard", "ownColor"), QColor(47, 111, 134));

    QApplication::setPalette(palette(true));
    nextFrame(window());
    EXPECT_EQ(panel->root(), root); // the same views, recoloured
    EXPECT_EQ(root->property("color").value<QColor>(), Theme::darkValues.panel);
    EXPECT_EQ(colour("communicatorCard", "ownColor"), QColor(201, 132, 90));
    EXPECT_EQ(colour("broadcastCard", "ownColor"), QColor(95, 163, 189));
    EXPECT_EQ(colour("liveDot"), QColor(52, 211, 153)); // ok, dark
    // The badge fades to its new colour, so this polls until it arrives, while the colours above
    // are expected after a single frame.
    EXPECT_TRUE(settlesTo([&] { return colour("headerBadge") == QColor(201, 132, 90); }));
}

TEST_F(QuickPanelViewTest, ModeSwitchCallsTheModelOnlyOnAChange) {
    struct Case {
        // The mode the model reports before the click. Together with the clicked card it decides
        // whether a call is expected.
        bool broadcastOn;
        const char* card;
        std::vector<std::string> calls;
    } cases[] = {
        {false, "broadcastCard", {"setSyncEnabled(true)"}},
        {false, "communicatorCard", {}}, // the selected card: nothing
        {true, "communicatorCard", {"setSyncEnabled(false)"}},
        {true, "broadcastCard", {}},
    };
    show();
    for (const auto& c : cases) {
        // One panel serves all the cases, so the mode is set and the log emptied before each
        // click; nothing from the previous case can count.
        audio.syncEnabled = c.broadcastOn;
        audio.log.calls.clear();
        publish();
        click(window(), item(panel->root(), c.card));
        EXPECT_EQ(audio.log.calls, c.calls) << c.broadcastOn << " " << c.card;
    }
}

TEST_F(QuickPanelViewTest, BroadcastModeRecoloursAndTheChipFollowsTheDelay) {
    show();
    audio.syncEnabled = true;
    // Not the value that gives "500 ms delay", so the chip has to follow the model: 2000 ms reads
    // "2 s delay".
    audio.syncDelayMs = 2000;
    audio.isMicLive = true;
    publish();
    EXPECT_TRUE(settlesTo([&] { return colour("headerBadge") == QColor(47, 111, 134); }));
    // The microphone must be live here, so that its tile's circle takes the mode's colour; the
    // colour is animated, hence the polling.
    EXPECT_TRUE(settlesTo([&] {
        return item(item(panel->root(), "micTile"), "tileCircle")->property("color").value<QColor>() ==
               QColor(47, 111, 134);
    }));
    QStringList chips;
    // Both cards can hold items named "chip", so the search starts at the Broadcast card. The
    // label is the first child item of a chip.
    for (QQuickItem* chip : items(item(panel->root(), "broadcastCard"), "chip"))
        chips << chip->childItems().value(0)->property("text").toString();
    EXPECT_TRUE(chips.contains("2 s delay")) << chips.join(",").toStdString();
    EXPECT_TRUE(text(panel->root(), "tipText").contains("in sync in the background"));
}

TEST_F(QuickPanelViewTest, RowsOfEachState) {
    using Rows = std::vector<std::string>;
    // A model state and the rows it should show. The last case turns on everything optional and so
    // fixes the order: permissions, then sound health, then the Broadcast summary, all above the
    // pairing card.
    struct Case {
        bool allGranted;
        int health;
        bool broadcastOn;
        Rows rows;
    } cases[] = {
        {true, 0, false, {"header", "modeRow", "tiles", "pairingCard", "footer", "poweredBy"}},
        {true,
         0,
         true,
         {"header", "modeRow", "tiles", "broadcastSummary", "pairingCard", "footer", "poweredBy"}},
        {false,
         0,
         false,
         {"header", "modeRow", "tiles", "permissionsNotice", "pairingCard", "footer", "poweredBy"}},
        {true,
         2,
         false,
         {"header", "modeRow", "tiles", "captureHealthNotice", "pairingCard", "footer", "poweredBy"}},
        {false,
         1,
         true,
         {"header", "modeRow", "tiles", "permissionsNotice", "captureHealthNotice", "broadcastSummary",
          "pairingCard", "footer", "poweredBy"}},
    };
    show();
    for (const auto& c : cases) {
        permissions.allGranted = c.allGranted;
        audio.captureHealth = c.health;
        audio.syncEnabled = c.broadcastOn;
        publish();
        // The Broadcast summary comes and goes with a short animation.
        settlesTo([&] { return rows() == c.rows; });
        // The wait above only gives the animation time and its result is not used. Comparing again
        // here makes a timeout fail with both lists of rows printed.
        EXPECT_EQ(rows(), c.rows) << c.allGranted << c.health << c.broadcastOn;
    }
}

TEST_F(QuickPanelViewTest, HeaderNoticesAndTiles) {
    // These fields are set before `show()`, so the panel is built with them and needs no
    // `publish()`.
    audio.isRunning = false;
    audio.statusText = "Stopped";
    audio.captureHealth = 1;
    audio.isMicLive = false;
    audio.isSoundMuted = true;
    permissions.allGranted = false;
    QQuickItem* root = show();
    EXPECT_EQ(text(root, "statusText"), "Stopped");
    EXPECT_EQ(text(root, "liveText"), "Off");
    // A start error wraps to a second line and is cut at its end.
    audio.statusText = "Failed to start: " + QString("the sound server refused the connection ").repeated(4);
    publish();
    // The text is 17 + 4 × 40 = 177 characters, too long for two lines. The line count shows that
    // it wraps, and the next check that the rest is cut off instead of making the header taller.
    EXPECT_EQ(item(root, "statusText")->property("lineCount").toInt(), 2);
    EXPECT_TRUE(item(root, "statusText")->property("truncated").toBool());
    // Looked up once and used again after the health changes, so the test also shows that the
    // notice stays the same item and only its texts change.
    QQuickItem* health = item(root, "captureHealthNotice");
    EXPECT_EQ(text(health, "noticeTitle"), QString::fromUtf8("Reconnecting sound…"));
    audio.captureHealth = 2; // changes in place
    publish();
    EXPECT_EQ(text(health, "noticeTitle"), QString::fromUtf8("Sound isn’t recovering"));
    EXPECT_EQ(text(health, "noticeDetail"), "Quit and reopen Loftsound.");

    // The two tiles read flags of opposite sense: the microphone is muted when `isMicLive` is
    // false, the sound when `isSoundMuted` is true.
    for (const char* tile : {"micTile", "soundTile"}) {
        EXPECT_EQ(text(item(root, tile), "tileState"), "Muted") << tile;
    }
    EXPECT_EQ(item(item(root, "micTile"), "tileSymbol")->property("name").toString(), "mic.slash.fill");
    EXPECT_EQ(item(item(root, "soundTile"), "tileSymbol")->property("name").toString(), "speaker.slash.fill");
    click(window(), item(root, "micTile"));
    click(window(), item(root, "soundTile"));
    EXPECT_EQ(audio.log.calls, (std::vector<std::string>{"toggleMic", "toggleSound"}));

    // Anywhere on the permissions notice opens the settings, once.
    QSignalSpy settings(panel.get(), &QuickPanel::openSettingsRequested);
    QQuickItem* notice = item(root, "permissionsNotice");
    // The click lands three quarters of the way across, not at the centre where `click()` would
    // aim. A count of exactly 1 also rules out two handlers both answering one click.
    QTest::mouseClick(&window(), Qt::LeftButton, {},
                      notice->mapToScene(QPointF(notice->width() * 0.75, notice->height() / 2)).toPoint());
    EXPECT_EQ(settings.count(), 1);
}

TEST_F(QuickPanelViewTest, PairingCardCodeCountdownAndRenewal) {
    pairing.code = "042817";
    // 599.5 seconds left: the half second is dropped, so the text reads 9:59 and not 10:00.
    pairing.codeExpiresAt = now.addMSecs(599500);
    QQuickItem* root = show();
    EXPECT_EQ(text(root, "code"), "042 817");
    EXPECT_EQ(text(root, "countdownText"), "New code in 9:59");
    EXPECT_TRUE(item(root, "tipBox")->isVisible());
    EXPECT_FALSE(item(root, "qrPlaceholder")->isVisible());

    // 700 seconds is past the expiry at 599.5, so the time left is negative and the text must stop
    // at 0:00.
    clock.setNow(now.addSecs(700)); // expired, the next code not yet published
    nextFrame(window());
    EXPECT_EQ(text(root, "countdownText"), "New code in 0:00");
    // The ring moves to its new fraction by animation, so the test waits for exactly 0 instead of
    // reading it after one frame.
    EXPECT_TRUE(settlesTo([&] { return item(root, "ring")->property("fraction").toDouble() == 0.0; }));

    click(window(), item(root, "renewButton"));
    EXPECT_EQ(pairing.log.calls, (std::vector<std::string>{"renewCode"}));

    // Open access: no code, countdown or renewal; no network address: the plate keeps its size.
    pairing.openAccess = true;
    // A null image stands for having no QR code to show, and brings up the placeholder.
    pairing.qrImage = QImage();
    publish();
    EXPECT_FALSE(item(root, "codeBlock")->isVisible());
    EXPECT_FALSE(item(root, "countdown")->isVisible());
    EXPECT_TRUE(item(root, "openAccessNote")->isVisible());
    EXPECT_TRUE(item(root, "qrPlaceholder")->isVisible());
    // The plate's width is fixed rather than taken from the image, so the card does not jump when
    // the code comes or goes.
    EXPECT_EQ(item(root, "qrPlate")->width(), 176);
}

TEST_F(QuickPanelViewTest, BroadcastSummaryTextsAndActions) {
    audio.syncEnabled = true;
    QQuickItem* root = show();
    EXPECT_EQ(text(root, "syncSummary"), "0 devices");
    EXPECT_TRUE(item(root, "noDevices")->isVisible());
    // With no listeners there is nothing to align, so both actions are disabled.
    EXPECT_FALSE(item(root, "autoSyncButton")->isEnabled());
    EXPECT_FALSE(item(root, "tightenButton")->isEnabled());

    // One device with a measurement and one without, to cover both kinds of row. With the fake's
    // delay of 500 ms and no latency, 520 gives +20.0.
    audio.syncListeners = {FakeAudio::listener("a", "Kitchen", 520.0, 0),
                           FakeAudio::listener("b", "TV", QVariant(), 0)};
    audio.syncSpreadMs = 20.0;
    audio.autoSyncState = 1; // running
    publish();
    EXPECT_EQ(text(root, "syncSummary"), QString::fromUtf8("2 devices · ±20 ms"));
    EXPECT_FALSE(item(root, "noDevices")->isVisible());
    QStringList offsets;
    QList<QColor> dots;
    // Each text and dot is looked up inside its own row, because the names repeat from row to row.
    // The rows are expected in the order of the listeners.
    for (QQuickItem* row : items(root, "syncRow")) {
        offsets << text(row, "syncOffset");
        dots << item(row, "syncDot")->property("color").value<QColor>();
    }
    EXPECT_EQ(offsets, (QStringList{"+20.0 ms", QString::fromUtf8("measuring…")}));
    // The dot tells the rows apart too: the ok colour for the measured device, the secondary
    // colour for the one still being measured.
    EXPECT_EQ(dots.value(0), Theme::light.ok);
    EXPECT_EQ(dots.value(1), Theme::light.secondary);
    EXPECT_FALSE(item(root, "autoSyncButton")->isEnabled()); // while auto-sync runs
    EXPECT_TRUE(item(root, "tightenButton")->isEnabled());

    // Auto-sync is no longer running, so its button accepts the click again. A click on a disabled
    // button would leave "runAutoSync" out of the log.
    audio.autoSyncState = 2;
    publish();
    click(window(), item(root, "autoSyncButton"));
    click(window(), item(root, "tightenButton"));
    EXPECT_EQ(audio.log.calls, (std::vector<std::string>{"runAutoSync", "tightenSync"}));
}

TEST_F(QuickPanelViewTest, FooterAddressCopyAndDisabledState) {
    QQuickItem* root = show();
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A marker text: if it is still there after a click, nothing was copied.
    clipboard->setText("before");
    EXPECT_EQ(text(root, "addressText"), "https://studio.local:7789");
    click(window(), item(root, "addressButton"));
    // What is copied is the pairing link, not the shorter address shown on the button.
    EXPECT_EQ(clipboard->text(), pairing.link);

    // A link that is absent leaves the clipboard alone.
    clipboard->setText("before");
    // Cleared without `publish()`, so the click has to read the link from the model at that moment
    // instead of using a copy kept by the view.
    pairing.link.clear();
    click(window(), item(root, "addressButton"));
    EXPECT_EQ(clipboard->text(), "before");

    // A long address loses its middle and keeps the gear and "Quit" in the row.
    pairing.address = "https://a-very-long-host-name-for-this-computer.example.local:17789";
    publish();
    QQuickItem* address = item(root, "addressText");
    EXPECT_TRUE(address->property("truncated").toBool());
    QQuickItem* footer = item(root, "footer");
    QQuickItem* quit = item(root, "quitButton");
    // Half a pixel of tolerance for fractional positions in the layout.
    EXPECT_LE(quit->x() + quit->width(), footer->width() + 0.5);
    // The right edge of the address is mapped into the footer's coordinates, where the gear must
    // start at or after it, with a pixel of slack.
    EXPECT_GT(item(root, "settingsButton")->x(),
              address->mapToItem(footer, QPointF(address->width(), 0)).x() - 1);

    // No address: the row says so and does nothing.
    pairing.address.clear();
    // The link is set again on purpose: with a link present, only the disabled button can keep the
    // clipboard at "before".
    pairing.link = "https://192.168.1.20:7789/?p=x";
    pairing.log.calls.clear();
    publish();
    EXPECT_EQ(text(root, "addressText"), "No network address");
    EXPECT_FALSE(item(root, "addressButton")->isEnabled());
    click(window(), item(root, "addressButton"));
    EXPECT_TRUE(pairing.log.calls.empty());
    EXPECT_EQ(clipboard->text(), "before");

    QSignalSpy settings(panel.get(), &QuickPanel::openSettingsRequested);
    QSignalSpy quit2(panel.get(), &QuickPanel::quitRequested);
    click(window(), item(root, "settingsButton"));
    click(window(), quit);
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(quit2.count(), 1);
}

// On a short screen the host limits the panel's height: the header and the footer stay, the rows
// between them scroll, and Tab reaches every control, scrolling it into view; each has a name.
TEST_F(QuickPanelViewTest, ShortScreenScrollsTheMiddleAndTheKeyboardReachesEverything) {
    // Broadcast with six devices and both notices make the panel much taller than the 420 used
    // below, and put plenty of controls in the scrolling part.
    audio.syncEnabled = true;
    permissions.allGranted = false;
    audio.captureHealth = 1;
    for (int i = 0; i < 6; ++i)
        audio.syncListeners.append(FakeAudio::listener(
            QString::number(i), "Conference room display " + QString::number(i), 500.0, 0));
    QQuickItem* root = show();
    // Read before the limit is set; the check below that it exceeds 420 proves that the limit
    // really shortened the panel.
    const qreal full = root->height();
    root->setProperty("maxHeight", 420);
    nextFrame(window());
    EXPECT_EQ(root->height(), 420);
    EXPECT_EQ(window().height(), 420);
    EXPECT_GT(full, 420);
    // Header and footer whole inside the panel.
    for (const char* name : {"header", "footer", "poweredBy"}) {
        const QRectF rect =
            item(root, name)
                ->mapRectToScene(QRectF(0, 0, item(root, name)->width(), item(root, name)->height()));
        EXPECT_GE(rect.top(), 0) << name;
        EXPECT_LE(rect.bottom(), 420) << name;
    }
    QQuickItem* scroller = item(root, "scroller");
    // The visible window of the scrolling part, in scene coordinates. It stays put while the
    // content moves, so it can be measured once and used for every control below.
    const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
    EXPECT_GT(scroller->property("contentHeight").toReal(), scroller->height());

    // Taken from the item tree without using the keyboard, which gives an independent list to hold
    // against the items that Tab visits.
    const QList<QQuickItem*> all = controls(root);
    const QList<QQuickItem*> reached = tabCycle(window());
    for (QQuickItem* control : all) {
        EXPECT_TRUE(reached.contains(control)) << "Tab never reaches " << describe(control).toStdString();
        EXPECT_FALSE(accessibleName(control).isEmpty()) << describe(control).toStdString();
        EXPECT_EQ(accessibleRole(control), QAccessible::Button) << describe(control).toStdString();
    }
    // Guards the loop above, which would pass without checking anything if no controls were found.
    EXPECT_GE(all.size(), 10);
    // Each control, once reached, is in view.
    for (int i = 0; i < reached.size(); ++i) {
        // `tabCycle` stops with the focus back on the first item, so as many presses as there were
        // items visit each one once more, from the second round to the first.
        QTest::keyClick(&window(), Qt::Key_Tab);
        nextFrame(window());
        QQuickItem* focus = window().activeFocusItem();
        ASSERT_NE(focus, nullptr);
        const QRectF rect = focus->mapRectToScene(QRectF(0, 0, focus->width(), focus->height()));
        EXPECT_GE(rect.top(), 0) << describe(focus).toStdString();
        EXPECT_LE(rect.bottom(), 420) << describe(focus).toStdString();
        bool inMiddle = false;
        // Walks up the parents to learn whether the focused item lies inside the scroller. Header
        // and footer controls don't, and for them being inside the panel is enough.
        for (QQuickItem* at = focus; at; at = at->parentItem())
            inMiddle |= at == scroller;
        if (inMiddle) {
            // Being inside the panel is not enough here: a row could still be scrolled away behind
            // the header or the footer.
            EXPECT_GE(rect.top(), view.top() - 0.5) << describe(focus).toStdString();
            EXPECT_LE(rect.bottom(), view.bottom() + 0.5) << describe(focus).toStdString();
        }
    }

    // Return presses the focused button as Space does; Escape asks the host to close.
    QQuickItem* quit = item(root, "quitButton");
    // The limit keeps the loop from running forever if "Quit" can't be reached; the count after
    // Return would then fail.
    for (int i = 0; i < 100 && window().activeFocusItem() != quit; ++i)
        QTest::keyClick(&window(), Qt::Key_Tab);
    QSignalSpy quitting(panel.get(), &QuickPanel::quitRequested);
    QSignalSpy closing(panel.get(), &QuickPanel::closeRequested);
    QTest::keyClick(&window(), Qt::Key_Return);
    EXPECT_EQ(quitting.count(), 1);
    QTest::keyClick(&window(), Qt::Key_Escape);
    EXPECT_EQ(closing.count(), 1);
}
