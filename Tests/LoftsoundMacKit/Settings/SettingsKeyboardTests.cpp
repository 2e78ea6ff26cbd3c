// The settings window as a user with long names, the engine's extreme values and only a keyboard
// meets it: every card's content stays inside the card, Tab reaches every control of each tab,
// each control has an accessible name and role, Return presses and Escape closes; the off switch,
// the attention dot on a selected tab, the tab's immediate selection and the kit's tooltips.

#include "../Panel/FakeModels.h"
#include "../Panel/PanelTestSupport.h"

#include "LoftsoundMacKit/Design/DesignKit.h"
#include "LoftsoundMacKit/Design/Theme.h"
#include "LoftsoundMacKit/Panel/SettingsWindowController.h"
#include "LoftsoundMacKit/Settings/DriverSetup.h"

#include <QQuickView>

#include <gtest/gtest.h>

#include <memory>

using namespace loftsound;
using namespace loftsound::test;

namespace {

const QString longName = "Conference room display with a long name 7";

bool isCard(QQuickItem* item) {
    for (const QMetaObject* meta = item->metaObject(); meta; meta = meta->superClass())
        if (QByteArray(meta->className()).startsWith("GlassCard")) return true;
    return false;
}

void collectCards(QQuickItem* item, QList<QQuickItem*>& found) {
    if (!item->isVisible()) return;
    if (isCard(item)) found.push_back(item);
    for (QQuickItem* child : item->childItems())
        collectCards(child, found);
}

// Every visible piece of the card's content inside its padding (16), and no text wider than its
// own box; the card's own glass is not content.
void collectOutside(QQuickItem* card, QQuickItem* item, QStringList& outside) {
    for (QQuickItem* child : item->childItems()) {
        if (!child->isVisible() || child->opacity() == 0) continue;
        const QRectF rect = child->mapRectToItem(card, QRectF(0, 0, child->width(), child->height()));
        const bool glass = item == card && rect.width() >= card->width() - 0.5;
        if (!glass && rect.width() > 0 && rect.height() > 0) {
            const bool inside = rect.left() >= 16 - 0.5 && rect.right() <= card->width() - 16 + 0.5 &&
                                rect.top() >= -0.5 && rect.bottom() <= card->height() + 0.5;
            const bool textFits = !child->inherits("QQuickText") ||
                                  child->property("contentWidth").toReal() <= child->width() + 1;
            if (!inside || !textFits)
                outside << QString("%1 %2 (%3 at %4..%5 of %6)")
                               .arg(describe(child), child->property("text").toString(),
                                    textFits ? "box" : "text")
                               .arg(rect.left())
                               .arg(textFits ? rect.right()
                                             : rect.left() + child->property("contentWidth").toReal())
                               .arg(card->width());
        }
        if (!glass) collectOutside(card, child, outside);
    }
}

class SettingsKeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        panelTestApplication();
        DriverSetup::setInstalledCheck([] { return false; });
    }
    void TearDown() override { DriverSetup::setInstalledCheck({}); }

    QQuickItem* show(bool eventEdition = true) {
        settings = std::make_unique<SettingsWindowController>(&audio, &permissions);
        if (eventEdition) settings->setEventModel(&gala);
        settings->showWindow();
        nextFrame(settings->window());
        return root();
    }
    QQuickItem* root() { return settings->window().rootObject(); }
    void select(const char* tab) {
        root()->setProperty("tab", tab);
        nextFrame(settings->window());
    }
    // Long names everywhere, six devices at the engine's ±1000 ms, the widest choices selected.
    void crowd() {
        audio.syncEnabled = true;
        audio.syncCodec = "aac";
        audio.syncDelayMs = 60000;
        audio.syncLoadMbps = 120;
        for (int i = 0; i < 6; ++i)
            audio.syncListeners.append(QVariantMap{{"id", QString::number(i)},
                                                   {"name", longName + QString::number(i)},
                                                   {"codec", i % 2 ? "aac" : "pcm"},
                                                   {"video", i % 3 == 0},
                                                   {"latencyMs", i % 2 ? 1000.0 : -1000.0},
                                                   {"appliedLatencyMs", i == 4 ? 999.0 : QVariant()},
                                                   {"outputLatencyMs", 180.0},
                                                   {"clockRttMs", 999.0},
                                                   {"heardBehindMs", 61234.5},
                                                   {"soundRunning", false}});
        for (int i = 0; i < 6; ++i)
            audio.receivers.append(QVariantMap{{"label", longName + QString::number(i)}, {"rttMs", 999.4}});
        audio.captureApps = {FakeAudio::app("a", longName + " audio workstation"),
                             FakeAudio::app("b", "VLC")};
        audio.statusText = "Broadcast \u00b7 6 devices \u00b7 " + longName;
        permissions.allGranted = false;
    }

    FakeAudio audio;
    FakePermissions permissions;
    FakeGala gala;
    std::unique_ptr<SettingsWindowController> settings;
};

} // namespace

TEST_F(SettingsKeyboardTest, CardsKeepTheirContentInsideWithLongNamesAndExtremeValues) {
    crowd();
    show();
    for (bool broadcast : {true, false}) {
        audio.syncEnabled = broadcast;
        audio.publish();
        permissions.publish();
        for (const char* tab : {"broadcast", "sound", "access", "video", "event"}) {
            if (!broadcast && QString(tab) == "broadcast") continue;
            select(tab);
            QList<QQuickItem*> cards;
            collectCards(root(), cards);
            EXPECT_FALSE(cards.isEmpty()) << tab;
            for (QQuickItem* card : cards) {
                QStringList outside;
                collectOutside(card, card, outside);
                EXPECT_TRUE(outside.isEmpty())
                    << tab << " " << describe(card).toStdString() << ": " << outside.join("; ").toStdString();
            }
        }
    }
    // The stepper shows the engine's limits whole.
    select("broadcast");
    audio.syncEnabled = true;
    audio.publish();
    nextFrame(settings->window());
    for (QQuickItem* value : items(root(), "latencyValue"))
        EXPECT_LE(value->property("contentWidth").toReal(), value->width())
            << value->property("text").toString().toStdString();
}

TEST_F(SettingsKeyboardTest, TabReachesEveryControlOfEachTabAndEachHasANameAndARole) {
    crowd();
    show();
    for (bool broadcast : {true, false}) {
        audio.syncEnabled = broadcast;
        audio.publish();
        for (const char* tab : {"broadcast", "sound", "access", "video", "event"}) {
            if (!broadcast && QString(tab) == "broadcast") continue;
            select(tab);
            const QList<QQuickItem*> all = controls(root());
            const QList<QQuickItem*> reached = tabCycle(settings->window());
            for (QQuickItem* control : all) {
                EXPECT_TRUE(reached.contains(control))
                    << tab << ": Tab never reaches " << describe(control).toStdString();
                EXPECT_FALSE(accessibleName(control).isEmpty())
                    << tab << ": " << describe(control).toStdString();
                EXPECT_NE(accessibleRole(control), QAccessible::NoRole) << describe(control).toStdString();
                EXPECT_NE(accessibleRole(control), QAccessible::Client) << describe(control).toStdString();
            }
            EXPECT_GE(all.size(), 8) << tab;
        }
    }
}

TEST_F(SettingsKeyboardTest, KeysActAndTheFocusIsShown) {
    show(false);
    QQuickView& window = settings->window();
    // Tab to the Start/Stop button: its ring shows; Return and Space press it.
    QQuickItem* run = item(root(), "runButton");
    const auto reached = tabCycle(window);
    ASSERT_TRUE(reached.contains(run));
    for (int i = 0; i < 200 && window.activeFocusItem() != run; ++i)
        QTest::keyClick(&window, Qt::Key_Tab);
    ASSERT_EQ(window.activeFocusItem(), run);
    nextFrame(window);
    bool ringShown = false;
    for (QQuickItem* child : run->childItems())
        ringShown |=
            QByteArray(child->metaObject()->className()).startsWith("FocusRing") && child->isVisible();
    EXPECT_TRUE(ringShown);
    QTest::keyClick(&window, Qt::Key_Return);
    QTest::keyClick(&window, Qt::Key_Space);
    EXPECT_EQ(audio.log.calls, (std::vector<std::string>{"toggleRun", "toggleRun"}));

    // A tab selected from the keyboard; Escape hides the window (it stays for the next opening).
    QQuickItem* video = item(root(), "tab_video");
    for (int i = 0; i < 200 && window.activeFocusItem() != video; ++i)
        QTest::keyClick(&window, Qt::Key_Tab);
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(root()->property("tab").toString(), "video");
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

// Return and the keypad's Enter open a menu and choose in it, as Space does: the press opens the
// Delay menu on the current delay and its release leaves it open; Down moves to the next delay and
// the key picks it.
TEST_F(SettingsKeyboardTest, ReturnAndEnterOpenTheDelayMenuAndPick) {
    audio.syncEnabled = true;
    audio.syncDelayMs = 300;
    show(false);
    QQuickView& window = settings->window();
    QQuickItem* delay = item(root(), "delayPicker");
    QObject* menu = delay->property("popup").value<QObject*>();
    ASSERT_TRUE(tabCycle(window).contains(delay));
    for (int i = 0; i < 200 && window.activeFocusItem() != delay; ++i)
        QTest::keyClick(&window, Qt::Key_Tab);
    ASSERT_EQ(window.activeFocusItem(), delay);
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int picked; // the delay after the one chosen before
    } keys[] = {{Qt::Key_Return, Qt::NoModifier, 500}, {Qt::Key_Enter, Qt::KeypadModifier, 1000}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.picked);
        QTest::keyClick(&window, k.key, k.modifiers);
        EXPECT_TRUE(settlesTo([&] { return menu->property("opened").toBool(); }));
        EXPECT_TRUE(audio.log.calls.empty());
        // It opens on the current delay (on the first opening too).
        EXPECT_GE(delay->property("currentIndex").toInt(), 0);
        EXPECT_EQ(delay->property("highlightedIndex"), delay->property("currentIndex"));
        QTest::keyClick(&window, Qt::Key_Down);
        QTest::keyClick(&window, k.key, k.modifiers);
        EXPECT_TRUE(settlesTo([&] { return !menu->property("visible").toBool(); }));
        EXPECT_EQ(audio.log.calls,
                  std::vector<std::string>{"setSyncDelay(" + std::to_string(k.picked) + ")"});
        audio.log.calls.clear();
        audio.syncDelayMs = k.picked;
        audio.publish();
        nextFrame(window);
    }
}

// The tabs share one scroll area: a tab scrolled down, then another, opens at its top, its first
// card's title in view; so does the window opened again.
TEST_F(SettingsKeyboardTest, EachTabAndEachOpeningStartsAtTheTop) {
    crowd();
    show();
    QQuickView& window = settings->window();
    QQuickItem* flick = item(root(), "scroll")->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flick, nullptr);
    const auto scrollDown = [&] {
        const qreal most = flick->property("contentHeight").toReal() - flick->height();
        flick->setProperty("contentY", most);
        nextFrame(window);
        return flick->property("contentY").toReal() > 0;
    };
    select("broadcast");
    ASSERT_TRUE(scrollDown());
    for (const char* tab : {"sound", "access", "event", "broadcast"}) {
        select(tab);
        EXPECT_EQ(flick->property("contentY").toReal(), 0) << tab;
    }
    ASSERT_TRUE(scrollDown());
    window.hide();
    settings->showWindow();
    nextFrame(window);
    EXPECT_EQ(root()->property("tab").toString(), "broadcast");
    EXPECT_EQ(flick->property("contentY").toReal(), 0);
}

// What a screen reader is told, whether it connected before the window was made or after: the
// selected mode and segments read as checked among their checkable siblings, the selected tab as
// selected, a greyed-out button as disabled, and each latency step names its device.
TEST_F(SettingsKeyboardTest, AScreenReaderHearsWhatIsSelectedAndWhatIsOff) {
    crowd();
    for (const bool readerFirst : {true, false}) {
        SCOPED_TRACE(readerFirst ? "reader first" : "reader later");
        QAccessible::setActive(readerFirst);
        audio.syncEnabled = true;
        show(false);
        QAccessible::setActive(true);
        const auto face = [&](QQuickItem* at) { return QAccessible::queryAccessibleInterface(at); };
        const auto state = [&](const char* name) { return face(item(root(), name))->state(); };
        const auto role = [&](const char* name) { return face(item(root(), name))->role(); };
        select("broadcast");

        EXPECT_TRUE(state("broadcastCard").checked);
        EXPECT_FALSE(state("communicatorCard").checked);
        for (const char* card : {"broadcastCard", "communicatorCard"})
            EXPECT_TRUE(state(card).checkable) << card;
        EXPECT_TRUE(state("tab_broadcast").selected);
        EXPECT_FALSE(state("tab_sound").selected);
        EXPECT_TRUE(state("tab_sound").selectable);
        EXPECT_EQ(role("tab_sound"), QAccessible::PageTab);
        QQuickItem* stream = item(root(), "streamPicker");
        EXPECT_TRUE(face(item(stream, "segment_aac"))->state().checked);
        EXPECT_FALSE(face(item(stream, "segment_pcm"))->state().checked);
        EXPECT_EQ(face(item(stream, "segment_pcm"))->role(), QAccessible::RadioButton);

        QStringList steps;
        for (const char* name : {"stepMinus10", "stepMinus1", "stepPlus1", "stepPlus10"})
            for (QQuickItem* step : items(root(), name))
                steps << accessibleName(step);
        EXPECT_EQ(steps.size(), 24);
        EXPECT_TRUE(steps.contains(longName + "0: \u221210 ms")) << steps.join(" | ").toStdString();
        EXPECT_TRUE(steps.contains(longName + "5: +1 ms")) << steps.join(" | ").toStdString();

        // Back in Communicator mode the check moves with the mode.
        audio.syncEnabled = false;
        audio.publish();
        nextFrame(settings->window());
        EXPECT_TRUE(state("communicatorCard").checked);
        EXPECT_FALSE(state("broadcastCard").checked);

        select("video");
        QQuickItem* resolution = item(root(), "resolution");
        EXPECT_TRUE(face(item(resolution, "segment_1080"))->state().checked);
        EXPECT_FALSE(face(item(resolution, "segment_720"))->state().checked);

        // Apply is greyed out while the draft is the current address.
        select("access");
        EXPECT_TRUE(state("applyButton").disabled);
        EXPECT_FALSE(state("runButton").disabled);
        settings.reset();
    }
}

TEST_F(SettingsKeyboardTest, SwitchesTabsAndTipsReadAsTheKitSays) {
    permissions.allGranted = false;
    show(false);
    select("access");
    QQuickView& window = settings->window();
    // Light appearance: an enabled switch that is off stands out from its card by 3:1 or more.
    const Theme::Values& light = Theme::light;
    const QColor card = over(light.glass, light.page);
    QQuickItem* open = item(root(), "openAccessSwitch");
    ASSERT_FALSE(open->property("checked").toBool());
    const QColor track = item(open, "track")->property("color").value<QColor>();
    EXPECT_GE(contrast(over(track, card), card), 3.0);
    const Theme::Values& dark = Theme::darkValues;
    EXPECT_GE(contrast(over(dark.switchOff, over(dark.glass, dark.page)), over(dark.glass, dark.page)), 3.0);

    // The attention dot on the selected Access tab keeps a ring in the page colour between it and
    // the capsule of the same colour.
    QQuickItem* ring = item(root(), "attentionRing_access");
    EXPECT_TRUE(item(root(), "attention_access")->isVisible());
    EXPECT_TRUE(ring->isVisible());
    EXPECT_GE(contrast(ring->property("color").value<QColor>(), light.accent), 3.0);
    select("video");
    EXPECT_FALSE(ring->isVisible());

    // A click selects a tab at once: its capsule has its colour in the very next frame.
    click(window, item(root(), "tab_sound"));
    nextFrame(window);
    QQuickItem* sound = item(root(), "tab_sound");
    QColor fill;
    for (QQuickItem* child : sound->property("background").value<QQuickItem*>()->childItems())
        if (child->inherits("QQuickRectangle")) fill = child->property("color").value<QColor>();
    EXPECT_EQ(fill, light.accent);

    // A tooltip in the kit's style: the panel colour, wrapped at 260.
    QQuickItem* lowData = item(root(), "lowData");
    QObject* tip = lowData->findChild<QObject*>("lowDataTip");
    ASSERT_NE(tip, nullptr);
    tip->setProperty("visible", true);
    nextFrame(window);
    EXPECT_LE(tip->property("width").toReal(), 260);
    EXPECT_EQ(tip->property("background").value<QQuickItem*>()->property("color").value<QColor>(),
              light.panel);
}
