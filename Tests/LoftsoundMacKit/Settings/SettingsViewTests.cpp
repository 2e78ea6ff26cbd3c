// The settings view over the fake models, offscreen with the software renderer: the tab bar in each
// mode and edition, the selection across mode changes, the attention mark, the header's controls,
// the access card's apply against a slow network check, the sources, permissions, driver and video
// cards' bindings, the sync card, the event cards, and the tray handing the event model to the
// settings window.

#include "../Models/FakeEngine.h"
#include "../Panel/FakeModels.h"
#include "../Panel/PanelTestSupport.h"

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundMacKit/App/Preferences.h"
#include "LoftsoundMacKit/Design/DesignKit.h"
#include "LoftsoundMacKit/Design/Theme.h"
#include "LoftsoundMacKit/Models/AudioController.h"
#include "LoftsoundMacKit/Models/GalaModel.h"
#include "LoftsoundMacKit/Models/PermissionsModel.h"
#include "LoftsoundMacKit/Panel/SettingsWindowController.h"
#include "LoftsoundMacKit/Panel/Tray.h"
#include "LoftsoundMacKit/Settings/AccessCheck.h"
#include "LoftsoundMacKit/Settings/DriverSetup.h"

#include <QQuickView>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// Scrolls the settings view's content so that `target` is at the top of the scroll view.
QQuickItem* reveal(QQuickView& window, QQuickItem* target) {
    // The scroll view's contentItem is the flickable, and the flickable's own contentItem is the
    // item that moves when it scrolls. Mapping the target into that moving item gives a position
    // that does not depend on the current scroll, so the function can be called again and again
    // for targets above or below each other.
    auto* flickable = item(window.rootObject(), "scroll")->property("contentItem").value<QQuickItem*>();
    auto* content = flickable->property("contentItem").value<QQuickItem*>();
    flickable->setProperty("contentY", target->mapToItem(content, QPointF(0, 0)).y());
    // Callers take the returned item and click it at once, so the new scroll position has to be in
    // place before this returns.
    nextFrame(window);
    return target;
}

// The shared setup of the window tests. A test fills the fakes' plain fields, calls show() to
// build a window over them, and after later field changes calls publish(), because assigning a
// field tells the view nothing by itself. The window is made in show() and not in SetUp so that a
// test can choose the state the view opens with.
class SettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        panelTestApplication();
        // No plug-in bundle on the machine decides what a test sees.
        DriverSetup::setInstalledCheck([] { return false; });
    }
    // The driver hooks are static and outlive the fixture. An install hook may hold a reference to
    // a local of the test that set it, as the one in DriverCardInstall does, so it must be gone
    // before the next test runs.
    void TearDown() override {
        DriverSetup::setInstalledCheck({});
        DriverSetup::setInstall({});
    }

    // Calling this twice in one test replaces the window: the new controller is built first, then
    // the old one is destroyed with its items. Pointers obtained from root() or item() before the
    // second call must not be used after it.
    QQuickItem* show(bool eventEdition = false) {
        settings = std::make_unique<SettingsWindowController>(&audio, &permissions);
        // The event model is handed over before the window is shown, so the view opens with it
        // already there.
        if (eventEdition) settings->setEventModel(&gala);
        settings->showWindow();
        nextFrame(settings->window());
        // Stops the test with a clear message when the QML did not load. Without it each lookup
        // that follows would fail for a reason that has nothing to do with the behaviour under
        // test.
        if (!root() || root()->objectName() == "placeholder")
            throw std::runtime_error("the settings view did not load");
        return root();
    }
    QQuickItem* root() { return settings->window().rootObject(); }
    // Notifies for the audio and permission fakes together, as the cards bind to both, then lets
    // the view process it. The event fake is not included; the event tests have publishGala() for
    // it.
    void publish() {
        audio.publish();
        permissions.publish();
        nextFrame(settings->window());
    }
    // The member hides the free function of the same name inside the fixture, so the call needs
    // the leading :: to avoid calling itself.
    QQuickItem* reveal(QQuickItem* target) { return ::reveal(settings->window(), target); }
    QString selected() { return root()->property("tab").toString(); }

    FakeAudio audio;
    FakePermissions permissions;
    FakeGala gala;
    // Declared after the fakes, so it is destroyed before them: the window keeps pointers to the
    // models and must not outlive them.
    std::unique_ptr<SettingsWindowController> settings;
};

TEST_F(SettingsViewTest, TabBarFollowsModeAndEdition) {
    show();
    // The list of visible tabs and the items themselves are checked separately. An absent tab must
    // have no item at all, so a tab that was merely hidden would fail the loop below.
    EXPECT_EQ(root()->property("visibleTabs").toStringList(), (QStringList{"sound", "access", "video"}));
    EXPECT_EQ(selected(), "sound");
    for (const char* absent : {"tab_broadcast", "tab_event"})
        EXPECT_TRUE(items(root(), absent).isEmpty()) << absent;

    // Broadcast on: its tab comes first and is selected; off again: Sound.
    audio.syncEnabled = true;
    publish();
    EXPECT_EQ(root()->property("visibleTabs").toStringList(),
              (QStringList{"broadcast", "sound", "access", "video"}));
    EXPECT_EQ(selected(), "broadcast");
    // The list gives the order by name; x = 0 shows that the bar is laid out in that order too.
    EXPECT_EQ(item(root(), "tab_broadcast")->x(), 0);
    audio.syncEnabled = false;
    publish();
    EXPECT_EQ(selected(), "sound");

    // Another tab survives the round trip back to Communicator only when picked in Broadcast mode.
    click(settings->window(), item(root(), "tab_video"));
    EXPECT_EQ(selected(), "video");
    // Turning the mode on takes the selection away from Video, so the click on Access is made in
    // Broadcast mode. When the mode goes off again, Access still exists and stays selected;
    // earlier, the selected Broadcast tab vanished with its mode and the view had to fall back to
    // Sound.
    audio.syncEnabled = true;
    publish();
    click(settings->window(), item(root(), "tab_access"));
    audio.syncEnabled = false;
    publish();
    EXPECT_EQ(selected(), "access");
    EXPECT_TRUE(item(root(), "accessContent")->isVisible());
}

TEST_F(SettingsViewTest, EventEditionAndOpeningInBroadcastMode) {
    // Set before the window exists, so the view sees no change of mode. This checks the tab it
    // chooses on opening, not its reaction to a switch.
    audio.syncEnabled = true;
    show(true);
    EXPECT_EQ(root()->property("visibleTabs").toStringList(),
              (QStringList{"broadcast", "sound", "access", "video", "event"}));
    EXPECT_EQ(selected(), "broadcast");
    // Reopening the window while Broadcast mode is on selects its tab again.
    audio.syncEnabled = false;
    publish();
    click(settings->window(), item(root(), "tab_video"));
    settings->window().hide();
    audio.syncEnabled = true;
    publish();
    // Publishing the mode may already have moved the selection while the window was hidden.
    // Putting it back on Video makes sure that the final "broadcast" comes from showWindow()
    // itself.
    root()->setProperty("tab", "video");
    settings->showWindow();
    nextFrame(settings->window());
    EXPECT_EQ(selected(), "broadcast");
}

TEST_F(SettingsViewTest, AttentionMarkAndModeColour) {
    permissions.allGranted = false;
    show();
    // With Video selected, both marks are looked up on the same bar. The one on Video serves as
    // the counterexample: a missing permission has to mark Access alone.
    click(settings->window(), item(root(), "tab_video"));
    EXPECT_TRUE(item(root(), "attention_access")->isVisible());
    EXPECT_FALSE(item(root(), "attention_video")->isVisible());
    permissions.allGranted = true;
    publish();
    EXPECT_FALSE(item(root(), "attention_access")->isVisible());

    // The colours are compared with the theme's own values, not with literals, so a change of
    // palette does not break the test.
    EXPECT_EQ(item(root(), "tabBar")->property("modeColor").value<QColor>(), DesignKit::theme().accent());
    audio.syncEnabled = true;
    publish();
    EXPECT_EQ(item(root(), "tabBar")->property("modeColor").value<QColor>(), DesignKit::theme().broadcast());
}

TEST_F(SettingsViewTest, HeaderControls) {
    show();
    struct Case {
        bool running;
        const char* title;
        bool prominent;
    } cases[] = {{true, "Stop", false}, {false, "Start", true}};
    // Both the title and the prominence follow isRunning: a running engine gives a plain Stop, a
    // stopped one a prominent Start. The last case leaves the engine stopped for the click after
    // the loop.
    for (const auto& c : cases) {
        audio.isRunning = c.running;
        publish();
        QQuickItem* run = item(root(), "runButton");
        EXPECT_EQ(run->property("title").toString(), c.title);
        EXPECT_EQ(run->property("isProminent").toBool(), c.prominent);
    }
    click(settings->window(), item(root(), "runButton"));

    // Choosing the current mode does nothing; the other one switches.
    click(settings->window(), item(root(), "communicatorCard"));
    click(settings->window(), item(root(), "broadcastCard"));
    // Three clicks, two entries. Sync is off at this point, so the Communicator card is the
    // current mode and its click leaves no trace in the log.
    EXPECT_EQ(audio.log.calls, (std::vector<std::string>{"toggleRun", "setSyncEnabled(true)"}));

    // The low-data switch: usable in Communicator mode, greyed out and inert in Broadcast mode.
    audio.log.calls.clear();
    click(settings->window(), item(root(), "lowDataSwitch"));
    audio.syncEnabled = true;
    publish();
    QQuickItem* lowData = item(root(), "lowData");
    // The dimming is read from the item around the switch. That the switch is also inert is shown
    // by the log: the second click adds nothing to the single entry made before the mode changed.
    EXPECT_DOUBLE_EQ(lowData->opacity(), 0.45);
    click(settings->window(), item(root(), "lowDataSwitch"));
    EXPECT_EQ(audio.log.calls, std::vector<std::string>{"setLowDataMode(true)"});
}

// A network check that answers only when the test releases its label. Its state is shared with the
// worker threads, which may still be returning when the test ends.
class HeldProbe {
public:
    AccessCheck::Probe probe() {
        // The closure takes its own copy of the shared pointer and does not capture this, so a
        // worker still inside the probe keeps the mutex and the condition alive after the
        // HeldProbe is gone. A label that is never answered leaves its worker waiting for good, so
        // a test has to answer each label whose check it starts.
        return [state = state](const QString& label) {
            std::unique_lock lock(state->mutex);
            // The predicate looks for a stored answer and does not rely on the notification, so an
            // answer given before the worker reaches this wait is found as well. That happens
            // easily with "hall" below, which is answered right after its check is started.
            state->released.wait(lock, [&] { return state->answers.count(label) > 0; });
            return state->answers[label];
        };
    }
    // The value true means that the label is already in use.
    void answer(const QString& label, bool taken) {
        std::lock_guard lock(state->mutex);
        state->answers[label] = taken;
        // Several workers can wait on the one condition, each for its own label. Waking a single
        // one could pick a worker whose label has no answer yet, and the right one would sleep on.
        state->released.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        std::map<QString, bool> answers;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

TEST_F(SettingsViewTest, OnlyTheNewestApplyActs) {
    HeldProbe probe;
    AccessCheck::setProbe(probe.probe());
    AccessCheck check;
    // The cast makes the variant hold a plain QObject pointer, so setting the property does not
    // depend on the fake's own class.
    check.setProperty("audio", QVariant::fromValue(static_cast<QObject*>(&audio)));

    // The input is untidy on purpose. The answer further down is filed under "kitchen", the
    // trimmed lower-case form, which is the label the probe is expected to be asked about.
    check.apply("  Kitchen ");
    EXPECT_TRUE(check.checking());
    check.apply("garden");
    // The newer check ends first and applies; the older one ends later and is dropped.
    probe.answer("garden", false);
    // At this moment the check for "kitchen" is still held. That checking() turns false anyway
    // shows that it follows the newest check and not the number of checks under way.
    EXPECT_TRUE(settlesTo([&] { return !check.checking(); }));
    probe.answer("kitchen", false);
    // A dropped result gives no signal to wait for, so the test gives the late answer a fixed time
    // to arrive and then looks whether it added a second call.
    QTest::qWait(50);
    EXPECT_EQ(audio.log.calls, std::vector<std::string>{"setHostLabel(garden)"});

    // A taken label is reported and not applied; a rule breach starts no check.
    check.apply("hall");
    probe.answer("hall", true);
    EXPECT_TRUE(settlesTo([&] { return !check.checking(); }));
    EXPECT_EQ(check.takenLabel(), "hall");
    // The underscore breaks the label rules, so the verdict is there as soon as apply() returns:
    // invalid, no check running, and the "hall" message of the previous attempt removed.
    check.apply("bad_name");
    EXPECT_TRUE(check.isInvalid());
    EXPECT_FALSE(check.checking());
    EXPECT_TRUE(check.takenLabel().isEmpty());
    // The current label (after trimming) clears the messages and applies nothing.
    check.apply(" studio");
    EXPECT_FALSE(check.isInvalid());
    EXPECT_FALSE(check.checking());
    EXPECT_EQ(audio.log.calls.size(), 1u);
    // The probe is static like the driver hooks, but TearDown does not reset it, so the test that
    // sets it has to clear it.
    AccessCheck::setProbe({});
}

TEST_F(SettingsViewTest, AccessCardShowsTheLabelAndOpenAccess) {
    show();
    click(settings->window(), item(root(), "tab_access"));
    nextFrame(settings->window());
    EXPECT_EQ(item(root(), "addressInput")->property("text").toString(), "studio");
    // The draft equals the stored label, so there is nothing to apply yet.
    EXPECT_FALSE(item(root(), "applyButton")->isEnabled());
    EXPECT_EQ(text(root(), "accessStatus"), "On the phone, open  studio.local  in Safari.");
    EXPECT_TRUE(item(root(), "addressHint")->isVisible());
    // The stored label changes (after an apply): the draft follows it.
    audio.hostLabel = "garden";
    // Clearing the address in the same publish checks two bindings at once: the input follows the
    // new label, and the hint with the address disappears when there is none to show.
    audio.ipAddress.clear();
    publish();
    EXPECT_EQ(item(root(), "addressInput")->property("text").toString(), "garden");
    EXPECT_FALSE(item(root(), "addressHint")->isVisible());
    click(settings->window(), reveal(item(root(), "openAccessSwitch")));
    EXPECT_EQ(audio.log.calls, std::vector<std::string>{"setOpenAccess(true)"});
}

TEST_F(SettingsViewTest, LevelsCardEnableRules) {
    show();
    struct Case {
        bool micLive, running, micTest;
        bool micEnabled, toneEnabled;
        const char* micTestTitle;
    } cases[] = {
        {true, true, false, true, true, "Test mic"},
        {true, false, true, true, false, "Stop mic test"},
        {false, true, false, false, true, "Test mic"},
    };
    for (const auto& c : cases) {
        audio.isMicLive = c.micLive;
        audio.isRunning = c.running;
        audio.isMicTestRunning = c.micTest;
        publish();
        EXPECT_EQ(item(root(), "micGain")->isEnabled(), c.micEnabled);
        EXPECT_EQ(item(root(), "micTestButton")->isEnabled(), c.micEnabled);
        EXPECT_EQ(item(root(), "micTestButton")->property("title").toString(), c.micTestTitle);
        EXPECT_TRUE(item(root(), "soundGain")->isEnabled());
        EXPECT_EQ(item(root(), "testToneButton")->isEnabled(), c.toneEnabled);
    }
    // Dragging the sound gain to the right end writes 200 into the controller.
    audio.outputGainPercent = 99.9;
    publish();
    EXPECT_EQ(text(item(root(), "soundGain"), "gainValue"), "99%");
    QQuickItem* slider = reveal(item(item(root(), "soundGain"), "gainSlider"));
    // Taken after reveal(), since scrolling moves the slider in the scene. Scene positions are
    // also window positions here, which is what the mouse functions expect.
    const QPointF left = slider->mapToScene(QPointF(2, slider->height() / 2));
    // Past the track's end, still inside the window.
    const QPointF right(SettingsWindowController::width - 1,
                        slider->mapToScene(QPointF(0, slider->height() / 2)).y());
    QTest::mousePress(&settings->window(), Qt::LeftButton, {}, left.toPoint());
    QTest::mouseMove(&settings->window(), right.toPoint());
    QTest::mouseRelease(&settings->window(), Qt::LeftButton, {}, right.toPoint());
    // The pointer ends beyond the track, so the value has to stop at the maximum of 200. The
    // slider writes the property directly, which is why the result is read from the field and not
    // from the call log.
    EXPECT_DOUBLE_EQ(audio.outputGainPercent, 200);
    // The last row of the table left the engine running, so the tone button is enabled for this
    // click.
    click(settings->window(), item(root(), "testToneButton"));
    EXPECT_EQ(audio.log.calls.back(), "playTestTone");
}

TEST_F(SettingsViewTest, DevicesCardRows) {
    show();
    EXPECT_TRUE(item(root(), "noDevices")->isVisible());
    // One device with a measured round trip and one without. 12.6 is rounded to "13 ms" and gets
    // the ok colour; a null value shows an ellipsis and the secondary colour, so a device that has
    // not been measured is not taken for one at 0 ms.
    audio.receivers = {QVariantMap{{"label", "Kitchen iPad"}, {"rttMs", 12.6}},
                       QVariantMap{{"label", "Pixel 8"}, {"rttMs", QVariant()}}};
    publish();
    EXPECT_FALSE(item(root(), "noDevices")->isVisible());
    const auto times = items(root(), "deviceRoundTrip");
    const auto dots = items(root(), "deviceDot");
    ASSERT_EQ(times.size(), 2);
    EXPECT_EQ(times[0]->property("text").toString(), "13 ms");
    EXPECT_EQ(times[1]->property("text").toString(), "\u2026");
    EXPECT_EQ(dots[0]->property("color").value<QColor>(), DesignKit::theme().ok());
    EXPECT_EQ(dots[1]->property("color").value<QColor>(), DesignKit::theme().secondary());
}

TEST_F(SettingsViewTest, SourcesCardBindings) {
    audio.captureApps = {FakeAudio::app("chromium", "Chromium"), FakeAudio::app("vlc", "VLC")};
    show();
    QQuickItem* whole = item(root(), "soundSourcesCard");
    // Reads the switches in row order and looks the rows up anew each time, so the result stays
    // right if a publish has rebuilt the list.
    auto switches = [&] {
        QList<bool> on;
        for (QQuickItem* row : items(whole, "appRow"))
            on << item(row, "sourceSwitch")->property("checked").toBool();
        return on;
    };
    // The fake starts with no captured programs, and that is the state shown as the whole computer
    // being captured.
    EXPECT_TRUE(item(item(whole, "wholeComputer"), "sourceSwitch")->property("checked").toBool());
    EXPECT_EQ(switches(), (QList<bool>{false, false}));
    // Switching the whole computer off does nothing, and the switch stays on.
    click(settings->window(), item(item(whole, "wholeComputer"), "sourceSwitch"));
    nextFrame(settings->window());
    // A click can flip a switch on its own side even when the model refuses the change. Reading it
    // again after a frame shows that it has returned to the model's value.
    EXPECT_TRUE(item(item(whole, "wholeComputer"), "sourceSwitch")->property("checked").toBool());
    EXPECT_TRUE(audio.log.calls.empty());

    // A program's switch adds it, and removes it once picked; the whole computer switch goes back to it.
    click(settings->window(), item(items(whole, "appRow")[1], "sourceSwitch"));
    // The click is only logged, so the test plays the controller's part and stores the pick. The
    // next click on the same row then finds the program picked and asks for its removal. VLC is
    // still stored as picked when the whole computer is clicked, so that click is a real change.
    audio.capturedAppIDs = {"vlc"};
    publish();
    EXPECT_EQ(switches(), (QList<bool>{false, true}));
    EXPECT_FALSE(item(item(whole, "wholeComputer"), "sourceSwitch")->property("checked").toBool());
    click(settings->window(), item(items(whole, "appRow")[1], "sourceSwitch"));
    click(settings->window(), item(item(whole, "wholeComputer"), "sourceSwitch"));
    EXPECT_EQ(audio.log.calls, (std::vector<std::string>{"setCapture(vlc, true)", "setCapture(vlc, false)",
                                                         "captureWholeMachine"}));

    // Nothing changes while the engine is stopped; without programs the list and its divider go.
    audio.isRunning = false;
    publish();
    click(settings->window(), item(items(whole, "appRow")[0], "sourceSwitch"));
    click(settings->window(), item(item(whole, "wholeComputer"), "sourceSwitch"));
    // Still the three calls from above: neither of the two clicks on the stopped engine got
    // through.
    EXPECT_EQ(audio.log.calls.size(), 3u);
    audio.captureApps.clear();
    publish();
    EXPECT_FALSE(item(whole, "appList")->isVisible());
    // In Broadcast mode the card leaves the Sound tab for the Broadcast tab.
    audio.syncEnabled = true;
    publish();
    EXPECT_FALSE(item(root(), "soundSourcesCard")->isVisible());
    EXPECT_TRUE(item(root(), "broadcastSourcesCard")->isVisible());
}

// The rows separate the causes. A state of 0 needs nothing and gives the screen's mark the ok
// colour; 1 and 2 both offer a button. The last row has a screen state of 2 together with a
// problem text: the button goes, as no setting would help, but the restart row stays. That row
// appears in the three cases whose screen state is not 0.
TEST_F(SettingsViewTest, PermissionsCardRows) {
    show();
    click(settings->window(), item(root(), "tab_access"));
    struct Case {
        int microphone, screen;
        const char* problem;
        bool micButton, screenButton, restart;
    } cases[] = {
        {0, 0, "", false, false, false},
        {1, 2, "", true, true, true},
        {2, 1, "", true, true, true},
        {0, 2, "Screen video needs a display: none is open.", false, false, true},
    };
    for (const auto& c : cases) {
        permissions.microphone = c.microphone;
        permissions.screenRecording = c.screen;
        permissions.screenRecordingProblem = c.problem;
        publish();
        QQuickItem* mic = item(root(), "microphoneRow");
        QQuickItem* screen = item(root(), "screenRow");
        // On failure the two states are printed side by side, so "12" means microphone 1 and
        // screen 2.
        EXPECT_EQ(item(mic, "permissionButton")->isVisible(), c.micButton) << c.microphone << c.screen;
        EXPECT_EQ(item(screen, "permissionButton")->isVisible(), c.screenButton) << c.microphone << c.screen;
        EXPECT_EQ(item(root(), "restartRow")->isVisible(), c.restart) << c.microphone << c.screen;
        EXPECT_EQ(item(screen, "permissionMark")->property("color").value<QColor>(),
                  c.screen == 0 ? DesignKit::theme().ok() : DesignKit::theme().accent());
    }
    // The last row of the table hides both permission buttons. These values bring them back before
    // they are clicked.
    permissions.microphone = 1;
    permissions.screenRecording = 2;
    permissions.screenRecordingProblem.clear();
    publish();
    EXPECT_EQ(item(item(root(), "microphoneRow"), "permissionButton")->property("title").toString(),
              "Allow…");
    // Each target is scrolled into view first, since a click on an item outside the window would
    // miss it. The reveal() calls also have to come one by one, as each moves the targets before
    // it.
    click(settings->window(), reveal(item(item(root(), "microphoneRow"), "permissionButton")));
    click(settings->window(), reveal(item(item(root(), "screenRow"), "permissionButton")));
    click(settings->window(), reveal(item(root(), "restartButton")));
    EXPECT_EQ(permissions.log.calls, (std::vector<std::string>{"openMicrophoneSettings",
                                                               "openScreenRecordingSettings", "restartApp"}));
}

TEST_F(SettingsViewTest, DriverCardInstall) {
    // Installed: no card at all.
    DriverSetup::setInstalledCheck([] { return true; });
    show();
    EXPECT_FALSE(item(root(), "driverCard")->property("visible").toBool());

    // Not installed: the install is held until the test ends it.
    DriverSetup::setInstalledCheck([] { return false; });
    DriverInstaller::Completion held;
    // Keeping the completion instead of calling it leaves the install under way, so the test can
    // look at the disabled button and the password message for as long as it needs. The lambda
    // refers to a local, which TearDown's reset makes harmless afterwards.
    DriverSetup::setInstall([&](DriverInstaller::Completion completion) { held = std::move(completion); });
    show();
    click(settings->window(), item(root(), "tab_access"));
    QQuickItem* card = item(root(), "driverCard");
    EXPECT_TRUE(card->property("visible").toBool());
    EXPECT_EQ(text(card, "driverMessage"), "The \"Loftsound\" output device is not installed yet.");
    click(settings->window(), reveal(item(card, "installButton")));
    nextFrame(settings->window());
    EXPECT_FALSE(item(card, "installButton")->isEnabled());
    EXPECT_EQ(text(card, "driverMessage"), "Installing\u2026 enter your password when asked.");
    // An empty function here would mean that the click never started the install, and calling it
    // would throw.
    ASSERT_TRUE(held);
    held(DriverInstaller::InstallError{DriverInstaller::InstallError::Kind::scriptFailed, "Cancelled."});
    nextFrame(settings->window());
    EXPECT_TRUE(item(card, "installButton")->isEnabled());
    EXPECT_EQ(text(card, "driverMessage"), "Install failed: Cancelled.");

    // A build without the bundle fails at once; a successful install hides the card.
    DriverSetup::setInstall([](DriverInstaller::Completion completion) {
        // The completion runs before the install function has returned, unlike the held one above.
        // The card must not set itself to "installing" after the result is in, or the button would
        // stay disabled. The error carries no message, so the text shown is made from its kind.
        completion(
            DriverInstaller::InstallError{DriverInstaller::InstallError::Kind::driverMissingFromBundle, {}});
    });
    click(settings->window(), item(card, "installButton"));
    nextFrame(settings->window());
    EXPECT_EQ(text(card, "driverMessage"),
              "Install failed: LoftsoundDriver.driver is missing from the app bundle.");
    EXPECT_TRUE(item(card, "installButton")->isEnabled());
    // No error means success. The installed check still answers false at this point, so the card
    // has to hide because of the install's result.
    DriverSetup::setInstall([](DriverInstaller::Completion completion) { completion(std::nullopt); });
    click(settings->window(), item(card, "installButton"));
    nextFrame(settings->window());
    EXPECT_FALSE(card->property("visible").toBool());
}

TEST_F(SettingsViewTest, VideoCardChoicesAndSwitches) {
    audio.videoPerDevice = true;
    audio.videoQuality = 1080;
    show();
    click(settings->window(), item(root(), "tab_video"));
    nextFrame(settings->window());
    // Collects each selected segment and does not stop at the first, so comparing with a list of
    // one also proves that no other segment is lit. It hides the fixture's selected(), which
    // returns the current tab.
    auto selected = [&] {
        QStringList on;
        for (int value : {720, 1080, 1440, 2160, 0}) {
            const QByteArray name = "segment_" + QByteArray::number(value);
            if (item(root(), name.constData())->property("isSelected").toBool()) on << QString::number(value);
        }
        return on;
    };
    // Segment 0 stands for giving each device its largest size. While that is on it wins over the
    // stored 1080, which then shows up only in the explanation, as the size for devices that do
    // not report one.
    EXPECT_EQ(selected(), QStringList{"0"});
    EXPECT_TRUE(text(root(), "videoExplanation").contains("Devices that do not say get 1080p;"));
    // A preset while each device gets its largest: one call that turns that off along with the size.
    click(settings->window(), item(root(), "segment_2160"));
    click(settings->window(), item(root(), "segment_0"));
    EXPECT_EQ(audio.log.calls,
              (std::vector<std::string>{"chooseVideoPreset(2160)", "setVideoPerDevice(true)"}));
    audio.videoPerDevice = false;
    audio.videoQuality = 2160;
    publish();
    EXPECT_EQ(selected(), QStringList{"2160"});
    EXPECT_TRUE(text(root(), "videoExplanation").startsWith("Up to 4K at 60 fps, about 35 Mb/s."));

    // The switches restart the engine: usable only while it runs; the resolution stays usable.
    audio.log.calls.clear();
    click(settings->window(), item(item(root(), "tvScreen"), "sourceSwitch"));
    click(settings->window(), item(item(root(), "hevcVideo"), "sourceSwitch"));
    audio.isRunning = false;
    // Changed while the engine is stopped, to show that a switch that cannot be used still
    // displays the model's value.
    audio.tvScreen = true;
    publish();
    EXPECT_TRUE(item(item(root(), "tvScreen"), "sourceSwitch")->property("checked").toBool());
    click(settings->window(), item(item(root(), "tvScreen"), "sourceSwitch"));
    click(settings->window(), item(item(root(), "hevcVideo"), "sourceSwitch"));
    click(settings->window(), item(root(), "segment_720"));
    // Five clicks, three entries: both switches while the engine runs, then only the resolution
    // once it is stopped.
    EXPECT_EQ(audio.log.calls, (std::vector<std::string>{"setTVScreen(true)", "setHEVCVideo(true)",
                                                         "chooseVideoPreset(720)"}));
}

// A machine that needs no microphone permission and cannot capture the screen.
class NoScreen final : public PermissionBackend {
public:
    Microphone microphoneStatus() override { return Microphone::authorized; }
    void requestMicrophone(std::function<void(bool)> answer) override { answer(true); }
    bool screenCaptureAllowed() override { return false; }
    // The problem text is what sets this machine apart from one where the permission was just not
    // given yet. With it the row explains itself and offers no button.
    std::string screenCaptureProblem() override { return "Screen video needs an X11 session."; }
    void requestScreenCapture() override {}
    bool openSettings(const std::string&) override { return false; }
    std::optional<std::string> startNewInstance() override { return std::nullopt; }
    // Must do nothing: a real quit would end the test program.
    void quit() override {}
};

// The cards over the real models (the names and types they publish, not the fakes'), on an
// engine that records what it is asked.
TEST(SettingsCardsOverModels, SourcesVideoAndPermissions) {
    panelTestApplication();
    // A plain TEST has no fixture to set and reset the static hook, so this one does both itself.
    // Answering true keeps the driver card out of the way.
    DriverSetup::setInstalledCheck([] { return true; });
    const QTemporaryDir folder;
    // The preferences go into a temporary folder, so the test neither reads nor changes the
    // settings of the person who runs it. The folder is declared first and is therefore removed
    // after the store is gone.
    PreferenceStore preferences(folder.path().toStdString() + "/Loftsound.conf");
    FakeEngine engine;
    // The source switches do nothing on a stopped engine, so it has to run before the clicks
    // below.
    engine.running = true;
    Runtime::Options options;
    options.videoPerDevice = true;
    const std::vector<CaptureApp> apps{{"chromium", "Chromium", {41}}, {"vlc", "VLC", {57, 58}}};
    AudioController audio(engine, preferences, options, [&] { return apps; });
    PermissionsModel permissions(std::make_shared<NoScreen>(), preferences);
    // Takes the backend's answers into the model before the window is built over it.
    permissions.refresh();
    SettingsWindowController settings(&audio, &permissions);
    settings.showWindow();
    QQuickItem* root = settings.window().rootObject();
    nextFrame(settings.window());

    QQuickItem* sources = item(root, "soundSourcesCard");
    const auto rows = items(sources, "appRow");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1]->property("name").toString(), "VLC");
    click(settings.window(), item(rows[1], "sourceSwitch"));
    nextFrame(settings.window());
    // One click has to change two things in the controller: the set of picked programs and the
    // kind of source, which moves from the whole machine to programs.
    EXPECT_EQ(audio.capturedAppIDs(), std::set<std::string>{"vlc"});
    EXPECT_EQ(audio.options().captureSource.kind, CaptureSource::Kind::apps);
    EXPECT_TRUE(item(rows[1], "sourceSwitch")->property("checked").toBool());
    EXPECT_FALSE(item(item(sources, "wholeComputer"), "sourceSwitch")->property("checked").toBool());

    click(settings.window(), item(root, "tab_video"));
    nextFrame(settings.window());
    EXPECT_TRUE(item(root, "segment_0")->property("isSelected").toBool());
    click(settings.window(), item(root, "segment_2160"));
    nextFrame(settings.window());
    // Choosing a size also has to end the per-device mode, otherwise the chosen height would be
    // stored but segment 0 would stay selected.
    EXPECT_FALSE(audio.options().videoPerDevice);
    EXPECT_EQ(audio.options().videoQuality.maxHeight, 2160);
    EXPECT_TRUE(item(root, "segment_2160")->property("isSelected").toBool());

    click(settings.window(), item(root, "tab_access"));
    nextFrame(settings.window());
    EXPECT_FALSE(item(item(root, "microphoneRow"), "permissionButton")->isVisible());
    EXPECT_FALSE(item(item(root, "screenRow"), "permissionButton")->isVisible());
    // The problem is added after the row's usual description and does not replace it.
    EXPECT_EQ(text(item(root, "screenRow"), "permissionDetail"),
              "The computer\u2019s screen on the phone. Screen video needs an X11 session.");
    EXPECT_FALSE(item(root, "driverCard")->property("visible").toBool());
    DriverSetup::setInstalledCheck({});
}

// ---- Sync card ----

class SettingsSyncCard : public SettingsViewTest {
protected:
    // Sync is turned on before the window opens, so the Broadcast tab with this card is the
    // selected one and its items are visible and can be clicked.
    QQuickItem* showBroadcast() {
        audio.syncEnabled = true;
        show();
        return item(root(), "syncCard");
    }
    // Waits one frame more than publish() before a test reads or clicks the card's rows.
    void publishSync() {
        publish();
        nextFrame(settings->window());
    }
    bool isOrange(QQuickItem* text) {
        return text->property("color").value<QColor>() == DesignKit::theme().orange();
    }
    // Builds a listener that has connected but measured nothing. Entries in `reported` replace a
    // default or add a key, and a key left out means that the device has not reported it. For
    // example {"codec", "aac"} replaces pcm, while {"clockRttMs", 12.4} is added.
    QVariantMap listener(const QString& id, QVariantMap reported = {}) {
        QVariantMap map{{"id", id},
                        {"name", "Device " + id},
                        {"codec", "pcm"},
                        {"latencyMs", 0.0},
                        {"soundRunning", true}};
        for (auto it = reported.begin(); it != reported.end(); ++it)
            map[it.key()] = it.value();
        return map;
    }
};

TEST_F(SettingsSyncCard, WithoutListenersOnlyTheSettingsAreUsable) {
    QQuickItem* card = showBroadcast();
    audio.syncLoadMbps = 95; // no warning without listeners
    publishSync();
    EXPECT_EQ(text(card, "syncSummary"), "No listeners yet.");
    for (const char* button : {"autoSyncButton", "syncTestButton", "tightenButton"})
        EXPECT_FALSE(item(card, button)->isEnabled()) << button;
    EXPECT_FALSE(item(card, "listenerDivider")->isVisible());
    EXPECT_FALSE(item(card, "loadWarning")->isVisible());
    EXPECT_TRUE(items(card, "syncListenerRow").isEmpty());
    EXPECT_FALSE(item(card, "autoSyncStatus")->isVisible());
    EXPECT_EQ(text(card, "codecHint"),
              "Bit-perfect, ~1.6 Mb/s per listener \u2014 best for up to ~20 listeners.");

    // The delay menu reads its labels from the sync hub and calls with the chosen milliseconds.
    QQuickItem* delay = item(card, "delayPicker");
    EXPECT_EQ(delay->property("displayText").toString(), "500 ms");
    // Emits the menu's signal directly, without opening its popup. Index 7 is the 60000 ms entry,
    // and the call must carry the milliseconds and not the index.
    QMetaObject::invokeMethod(delay, "activated", Q_ARG(int, 7));
    audio.syncCodec = "aac";
    publishSync();
    EXPECT_EQ(text(card, "codecHint"), "192 kb/s per listener \u2014 hundreds can listen.");
    click(settings->window(), item(card, "segment_aac")); // already chosen: nothing
    click(settings->window(), item(card, "segment_pcm"));
    EXPECT_EQ(audio.log.calls, (std::vector<std::string>{"setSyncDelay(60000)", "setSyncCodec(pcm)"}));
    // The fake logs the new delay but keeps 500, so the menu has to go on showing 500 ms: its text
    // comes from the model and not from the last choice.
    EXPECT_EQ(delay->property("displayText").toString(), "500 ms") << "the menu shows the model's delay";
}

TEST_F(SettingsSyncCard, ActionsFollowListenersAndAutoSync) {
    QQuickItem* card = showBroadcast();
    audio.syncListeners = {listener("a"), listener("b"), listener("c")};
    // Only state 1 blocks the automatic sync and the sync test; the end states 2 and 3 free both
    // again. Tighten is usable in all four rows. The test title and the prominence follow the
    // separate testing flag, set here together with state 2.
    struct Case {
        int autoSyncState;
        bool testing;
        bool autoSyncEnabled;
        const char* testTitle;
    } cases[] = {
        {0, false, true, "Sync test"},
        {1, false, false, "Sync test"}, // running: only Tighten stays usable
        {2, true, true, "Stop test"},
        {3, false, true, "Sync test"},
    };
    for (const auto& c : cases) {
        audio.autoSyncState = c.autoSyncState;
        audio.isSyncTesting = c.testing;
        publishSync();
        EXPECT_EQ(item(card, "autoSyncButton")->isEnabled(), c.autoSyncEnabled) << c.autoSyncState;
        EXPECT_EQ(item(card, "syncTestButton")->isEnabled(), c.autoSyncEnabled) << c.autoSyncState;
        EXPECT_TRUE(item(card, "tightenButton")->isEnabled());
        EXPECT_EQ(item(card, "syncTestButton")->property("title").toString(), c.testTitle);
        EXPECT_EQ(item(card, "syncTestButton")->property("isProminent").toBool(), c.testing);
    }
    // Three listeners are counted, but none has reported an error value, so the summary has no
    // spread to give and says that it is measuring.
    EXPECT_EQ(text(card, "syncSummary"), "3 listening \u00b7 measuring\u2026");
    EXPECT_FALSE(item(card, "syncTestButton")->property("tip").toString().isEmpty());
    EXPECT_TRUE(item(card, "tightenButton")->property("tip").toString().isEmpty());
    audio.autoSyncState = 0;
    publishSync();
    for (const char* button : {"autoSyncButton", "syncTestButton", "tightenButton"})
        click(settings->window(), item(card, button));
    EXPECT_EQ(audio.log.calls, (std::vector<std::string>{"runAutoSync", "toggleSyncTest", "tightenSync"}));
}

TEST_F(SettingsSyncCard, RowsShowWhatDevicesReportAndStepTheirLatency) {
    QQuickItem* card = showBroadcast();
    audio.syncDelayMs = 500;
    // Each listener stands for one step of the choice of line. The target is the delay plus the
    // listener's latency: 505.0 − 500 − 0 is +5.0, still in order, and 505.1 gives +5.1, which
    // turns orange. The third is exactly on target (1495 − 500 − 995 = 0), but the device still
    // applies 990 instead of 995, and that is shown first. The fourth has only a round trip, the
    // fifth nothing.
    audio.syncListeners = {
        listener("on", {{"heardBehindMs", 505.0}, {"errorMs", -7.6}, {"codec", "aac"}}),
        listener("off", {{"heardBehindMs", 505.1}, {"errorMs", 3.0}, {"video", true}}),
        listener("applying", {{"latencyMs", 995.0}, {"appliedLatencyMs", 990.0}, {"heardBehindMs", 1495.0}}),
        listener("waiting", {{"clockRttMs", 12.4}, {"soundRunning", false}}),
        listener("new"),
    };
    audio.syncLoadMbps = 80;
    publishSync();
    // The spread is the largest error without its sign, rounded: −7.6 and 3.0 give ±8. Listeners
    // without an error value are left out of it.
    EXPECT_EQ(text(card, "syncSummary"), "5 listening \u00b7 within \u00b18 ms \u00b7 ~80 Mb/s");
    const auto rows = items(card, "syncListenerRow");
    ASSERT_EQ(rows.size(), 5);
    struct Case {
        const char* line;
        bool orange;
        const char* badge;
        bool tapThePage;
    } cases[] = {
        {"plays +5.0 ms from target", false, "AAC", false},
        {"plays +5.1 ms from target", true, "lossless", false},
        {"device still applies +990 ms", true, "lossless", false},
        {"rtt 12 ms", false, "lossless", true},
        {"measuring\u2026", false, "lossless", false},
    };
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(text(rows[i], "measurementLine"), cases[i].line) << i;
        EXPECT_EQ(isOrange(item(rows[i], "measurementLine")), cases[i].orange) << i;
        EXPECT_EQ(text(rows[i], "codecBadge"), cases[i].badge) << i;
        EXPECT_EQ(item(rows[i], "tapThePage")->isVisible(), cases[i].tapThePage) << i;
    }
    // A load of exactly 80 does not warn yet.
    EXPECT_FALSE(item(card, "loadWarning")->isVisible());
    EXPECT_TRUE(item(card, "listenerDivider")->isVisible());

    // +10 at 995 ms passes 1005 (the engine keeps ±1000); −10 at 0 passes −10.
    EXPECT_EQ(text(rows[2], "latencyValue"), "+995 ms");
    click(settings->window(), reveal(item(rows[2], "stepPlus10")));
    click(settings->window(), reveal(item(rows[4], "stepMinus10")));
    // The step of −10 was logged but not stored by the fake, so this one starts from 0 again and
    // asks for 1, not −9.
    click(settings->window(), item(rows[4], "stepPlus1"));
    EXPECT_EQ(audio.log.calls,
              (std::vector<std::string>{"setSyncLatency(1005, applying)", "setSyncLatency(-10, new)",
                                        "setSyncLatency(1, new)"}));

    // Just above the limit. The warning appears although its text, rounded, still says 80.
    audio.syncLoadMbps = 80.1;
    publishSync();
    EXPECT_TRUE(item(card, "loadWarning")->isVisible());
    EXPECT_TRUE(text(card, "loadWarning").startsWith("About 80 Mb/s across all listeners"));
}

TEST_F(SettingsSyncCard, AutoSyncStatusInEachState) {
    QQuickItem* card = showBroadcast();
    audio.syncListeners = {listener("a")};
    audio.autoSyncState = 1;
    audio.autoSyncText = "Listening\u2026";
    publishSync();
    EXPECT_TRUE(item(card, "autoSyncRunning")->isVisible());
    // The model supplies the first part, and the card adds the advice to keep quiet.
    EXPECT_EQ(text(card, "autoSyncProgress"), "Listening\u2026 Keep the room quiet for a few seconds.");

    audio.autoSyncState = 2;
    audio.autoSyncText.clear();
    // One result for each outcome. A lateness of −1.0 counts as in sync and keeps its sign and
    // decimal; a null lateness means the device was not heard well enough, and the line gives the
    // blips heard out of those played.
    audio.autoSyncResults = {
        QVariantMap{{"name", "Kitchen"}, {"latenessMs", -1.0}, {"blipsHeard", 6}, {"blipsPlayed", 6}},
        QVariantMap{{"name", "Pixel"}, {"latenessMs", QVariant()}, {"blipsHeard", 1}, {"blipsPlayed", 6}},
    };
    publishSync();
    EXPECT_FALSE(item(card, "autoSyncRunning")->isVisible());
    const auto lines = items(card, "autoSyncResult");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0]->property("text").toString(), "Kitchen: in sync (-1.0 ms)");
    EXPECT_FALSE(isOrange(lines[0]));
    EXPECT_EQ(lines[1]->property("text").toString(),
              "Pixel: not heard (1 of 6 blips) \u2014 turn it up or bring it closer");
    EXPECT_TRUE(isOrange(lines[1]));

    audio.autoSyncState = 3;
    audio.autoSyncText = "No microphone found";
    publishSync();
    // The results are still stored in the fake. That the lines are gone shows that the state
    // decides what is displayed, and not which data happens to be present.
    EXPECT_TRUE(items(card, "autoSyncResult").isEmpty());
    EXPECT_TRUE(item(card, "autoSyncFailure")->isVisible());
    EXPECT_EQ(text(card, "autoSyncFailure"), "No microphone found");
    EXPECT_TRUE(isOrange(item(card, "autoSyncFailure")));

    audio.autoSyncState = 0;
    publishSync();
    EXPECT_FALSE(item(card, "autoSyncStatus")->isVisible());
}

// The card over the real controller (with a recording engine): the names it binds and calls are
// the controller's own, and a latency step shows the engine's value after the controller's refresh.
TEST(SettingsSyncCardOverTheController, StepsAutoSyncAndResults) {
    panelTestApplication();
    const auto folder = privateStateHome() / "settings-sync-controller"; // removed at exit
    PreferenceStore preferences(folder / "Loftsound.conf");
    FakeEngine engine;
    engine.running = true;
    // With a delay of 500 and a latency of 995 the target is 1495, so being heard 1510 behind
    // gives +15.0. The applied latency equals the wanted one, otherwise the row would show the
    // "still applies" line instead. The error of −2.0 gives the summary's ±2.
    engine.sync = {{"k1", "Kitchen", "kitchen", 995, 1510.0, "aac", true, -2.0, 40.0, 9.0, 995.0, true}};
    Runtime::Options options;
    options.syncEnabled = true;
    options.syncDelayMs = 500;
    AudioController audio(engine, preferences, options, [] { return std::vector<CaptureApp>{}; });
    FakePermissions permissions;
    SettingsWindowController settings(&audio, &permissions);
    settings.showWindow();
    nextFrame(settings.window());
    QQuickItem* card = item(settings.window().rootObject(), "syncCard");
    ASSERT_EQ(items(card, "syncListenerRow").size(), 1);
    QQuickItem* row = items(card, "syncListenerRow")[0];
    EXPECT_EQ(text(row, "measurementLine"),
              "plays +15.0 ms from target \u00b7 speaker 40 ms \u00b7 rtt 9 ms");
    EXPECT_EQ(text(row, "codecBadge"), "AAC");
    EXPECT_EQ(text(card, "syncSummary"), "1 listening \u00b7 within \u00b12 ms \u00b7 ~6 Mb/s");
    // The badge and the hint have different sources: this listener plays AAC, while the hint
    // describes the codec set in the controller, which is lossless here.
    EXPECT_EQ(text(card, "codecHint"),
              "Bit-perfect, ~1.6 Mb/s per listener \u2014 best for up to ~20 listeners.");

    // Drops what the controller asked for while starting, so that the comparison below sees the
    // step alone.
    engine.calls.clear();
    click(settings.window(), item(row, "stepPlus10"));
    nextFrame(settings.window());
    EXPECT_EQ(engine.calls, std::vector<std::string>{"setSyncLatency(k1)"});
    // The row is looked up again, since the refresh after the step may have rebuilt the list. The
    // fake engine keeps 995 + 10 as it is, so 1005 proves that the engine's value was read back.
    EXPECT_EQ(text(items(card, "syncListenerRow")[0], "latencyValue"), "+1005 ms");

    click(settings.window(), item(card, "autoSyncButton"));
    // The controller hands its progress and done callbacks to the engine when the run starts, so
    // they can be called only after the click.
    engine.progress("Listening\u2026");
    nextFrame(settings.window());
    EXPECT_EQ(text(card, "autoSyncProgress"), "Listening\u2026 Keep the room quiet for a few seconds.");
    EXPECT_FALSE(item(card, "autoSyncButton")->isEnabled());
    EXPECT_TRUE(item(card, "tightenButton")->isEnabled());
    // A lateness of 3.26 is rounded to one decimal, +3.3, and is reported as corrected; the −1.0
    // of the earlier test was small enough to count as in sync.
    engine.done(std::vector<SyncMeasurement>{{"kitchen", "Kitchen", 3.26, 6, 6}});
    nextFrame(settings.window());
    EXPECT_EQ(text(card, "autoSyncResult"), "Kitchen: was +3.3 ms off \u2014 corrected");
    // Index 2 is the 1000 ms entry. Here the choice goes all the way through, to the engine and
    // into the controller's options.
    QMetaObject::invokeMethod(item(card, "delayPicker"), "activated", Q_ARG(int, 2));
    EXPECT_EQ(engine.calls.back(), "setSyncDelay(1000)");
    EXPECT_EQ(audio.options().syncDelayMs, 1000);
}

// ---- Event cards ----

class SettingsEventCards : public SettingsViewTest {
protected:
    QQuickItem* showEvent() {
        show(true);
        // Selects the tab through the property, as these tests are about the cards and not about
        // the tab bar.
        root()->setProperty("tab", "event");
        nextFrame(settings->window());
        return root();
    }
    // The event model is published separately from the other two. A test needs this after each
    // field it sets by hand, and also after a click whose result the fake stored without
    // notifying.
    void publishGala() {
        gala.publish();
        nextFrame(settings->window());
    }
};

TEST_F(SettingsEventCards, OnlyTheEventEditionHasThem) {
    show();
    EXPECT_TRUE(items(root(), "identityCard").isEmpty());
    EXPECT_TRUE(items(root(), "formsCard").isEmpty());
}

TEST_F(SettingsEventCards, IdentityWritesIntoTheModel) {
    gala.name = "Harbour Gala";
    showEvent();
    QQuickItem* card = item(root(), "identityCard");
    EXPECT_EQ(text(card, "field_name"), "Harbour Gala");
    EXPECT_EQ(text(card, "logoLine"), "No logo");
    EXPECT_FALSE(item(card, "identityMessage")->isVisible());

    // Typing goes straight into the model's field.
    QQuickItem* top = reveal(item(card, "field_top"));
    // The click gives the field the keyboard focus; without it the keys would go elsewhere.
    click(settings->window(), top);
    for (const char key : std::string("Welcome"))
        QTest::keyClick(&settings->window(), key);
    // Nothing was published or applied in between, so the text must have been written as it was
    // typed.
    EXPECT_EQ(gala.top, "Welcome");

    // A colour's checkbox sets it to the desktop's accent and shows its well; unchecking removes it.
    QQuickItem* check = reveal(item(card, "colorCheck_text"));
    EXPECT_FALSE(item(card, "colorWell_text")->isVisible());
    click(settings->window(), check);
    // An invalid colour is how the model says that none is set, so checking the box has to produce
    // a valid one and unchecking an invalid one.
    EXPECT_TRUE(gala.text.isValid());
    publishGala();
    EXPECT_TRUE(item(card, "colorWell_text")->isVisible());
    click(settings->window(), check);
    EXPECT_FALSE(gala.text.isValid());
    publishGala();
    EXPECT_FALSE(item(card, "colorWell_text")->isVisible());

    // A colour's well opens the picker on that colour; the picked one goes back into it.
    gala.accent = QColor(10, 20, 30);
    publishGala();
    click(settings->window(), reveal(item(card, "colorWell_accent")));
    // The dialog is not a visual item, so it is searched for among the card's QObject children.
    auto* picker = card->findChild<QObject*>("colorDialog");
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->property("visible").toBool());
    EXPECT_EQ(picker->property("selectedColor").value<QColor>(), QColor(10, 20, 30));
    // Choosing and accepting through the dialog's own interface avoids driving its controls. The
    // alpha of 128 has to survive the way back, and the background must stay unset, as only the
    // well that opened the dialog may receive the colour.
    picker->setProperty("selectedColor", QColor(200, 100, 50, 128));
    QMetaObject::invokeMethod(picker, "accept");
    EXPECT_EQ(gala.accent, QColor(200, 100, 50, 128));
    EXPECT_FALSE(gala.background.isValid());

    click(settings->window(), reveal(item(card, "formsOnTV")));
    EXPECT_TRUE(gala.formsOnTV);
    EXPECT_FALSE(gala.welcomeOnTV);

    // The latest message stays beside the apply button.
    gala.logoName = "logo.webp";
    gala.message = "Could not save: disk full";
    publishGala();
    EXPECT_EQ(text(card, "logoLine"), "Logo: logo.webp");
    EXPECT_TRUE(item(card, "identityMessage")->isVisible());
    EXPECT_EQ(text(card, "identityMessage"), "Could not save: disk full");
    click(settings->window(), reveal(item(card, "applyIdentityButton")));

    // A picked logo reaches the model as a path; anything that is not a local file is dropped.
    QMetaObject::invokeMethod(card, "logoChosen",
                              Q_ARG(QVariant, QUrl::fromLocalFile("/home/ada/Pictures/Our logo #2.png")));
    QMetaObject::invokeMethod(card, "logoChosen", Q_ARG(QVariant, QUrl("https://example.com/logo.png")));
    EXPECT_EQ(gala.log.calls,
              (std::vector<std::string>{"apply", "chooseLogo(/home/ada/Pictures/Our logo #2.png)"}));
}

TEST_F(SettingsEventCards, FormsWithTheirStateCountsAndFolder) {
    showEvent();
    QQuickItem* card = item(root(), "formsCard");
    EXPECT_TRUE(item(card, "noForms")->isVisible());
    EXPECT_TRUE(items(card, "formRow").isEmpty());

    // The third argument says whether the form is open, so only "photos" gets the closed badge. A
    // null count is shown as 0 answers.
    gala.forms = {FakeGala::form("dinner", "Dinner", true, 12), FakeGala::form("photos", "Photos", false, 1),
                  FakeGala::form("feedback", "Feedback", true, QVariant())};
    gala.folderProblem = "The answers folder /media/usb cannot be written: Read-only file system";
    publishGala();
    EXPECT_FALSE(item(card, "noForms")->isVisible());
    const auto rows = items(card, "formRow");
    ASSERT_EQ(rows.size(), 3);
    const bool closed[] = {false, true, false};
    const char* counts[] = {"12 answers", "1 answers", "0 answers"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(item(rows[i], "closedBadge")->isVisible(), closed[i]) << i;
        EXPECT_EQ(text(rows[i], "answerCount"), counts[i]) << i;
    }
    // A problem takes the place of the "Writable" line and colours it orange; clearing it brings
    // the line back.
    EXPECT_EQ(text(card, "folderStateText"), gala.folderProblem);
    EXPECT_EQ(item(card, "folderStateText")->property("color").value<QColor>(), DesignKit::theme().orange());
    gala.folderProblem.clear();
    publishGala();
    EXPECT_EQ(text(card, "folderStateText"),
              "Writable: answers.csv and photos are updated with every answer.");

    // The store's own problems stand above the forms while they last.
    EXPECT_FALSE(item(card, "storeProblem")->isVisible());
    // Two problems on two lines, which the card has to show in full and in order.
    gala.storeProblem = "gala.json: forms[1].id is missing\nCannot save the answers to answers/f1.json: "
                        "No space left on device";
    publishGala();
    EXPECT_TRUE(item(card, "storeProblem")->isVisible());
    EXPECT_EQ(text(card, "storeProblemText"), gala.storeProblem);
    gala.storeProblem.clear();
    publishGala();
    EXPECT_FALSE(item(card, "storeProblem")->isVisible());

    // A long path is cut in the middle and keeps to two lines.
    gala.answersFolder = "/home/ada/" + QString("Events/2026/").repeated(20) + "Answers";
    publishGala();
    QQuickItem* path = item(card, "answersFolder");
    // Eliding in a QML Text leaves its text property unchanged, so an ellipsis found here means
    // that the card shortened the string itself. The path has 257 characters; its end has to
    // survive, as the last folder is what tells one path from another.
    EXPECT_TRUE(path->property("text").toString().contains(u'\u2026'));
    EXPECT_TRUE(path->property("text").toString().endsWith("Answers"));
    EXPECT_LE(path->property("lineCount").toInt(), 2);

    click(settings->window(), reveal(item(card, "editFormsButton")));
    click(settings->window(), reveal(item(card, "showFolderButton")));
    QMetaObject::invokeMethod(card, "folderChosen",
                              Q_ARG(QVariant, QUrl::fromLocalFile("/media/usb/Answers")));
    EXPECT_EQ(gala.log.calls, (std::vector<std::string>{"openFormsFile", "showAnswersFolder",
                                                        "chooseAnswersFolder(/media/usb/Answers)"}));
}

// "Edit forms" over the real event model: the desktop is handed the forms file's path.
TEST(SettingsEventCardsOverTheModel, EditFormsOpensTheFormsFile) {
    panelTestApplication();
    const auto folder = privateStateHome() / "settings-gala-model"; // removed at exit
    auto store = std::make_shared<GalaStore>(folder / "Gala");
    PreferenceStore preferences(folder / "Loftsound+.conf");
    std::vector<std::filesystem::path> opened;
    GalaModel::Environment environment;
    // Records the path instead of opening it, so no editor starts on the machine that runs the
    // test.
    environment.open = [&](const std::filesystem::path& path) { opened.push_back(path); };
    environment.defaultAnswersFolder = folder / "Answers";
    GalaModel gala(store, preferences, environment);
    FakeAudio audio;
    FakePermissions permissions;
    SettingsWindowController settings(&audio, &permissions);
    settings.setEventModel(&gala);
    settings.showWindow();
    settings.window().rootObject()->setProperty("tab", "event");
    nextFrame(settings.window());
    QQuickItem* card = item(settings.window().rootObject(), "formsCard");
    EXPECT_EQ(text(card, "answersFolder"), QString::fromStdString((folder / "Answers").string()));
    click(settings.window(), reveal(settings.window(), item(card, "editFormsButton")));
    nextFrame(settings.window());
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{store->configURL()});
    // The example form written on the way shows with its count.
    EXPECT_EQ(items(card, "formRow").size(), 1);
    EXPECT_EQ(text(card, "answerCount"), "0 answers");
    // Lets work still running on the global pool finish before the model, the preferences and the
    // store go out of scope.
    QThreadPool::globalInstance()->waitForDone();
}

// ---- The tray's wiring ----

TEST(SettingsTrayWiring, TheEventEditionHandsTheEventModelToTheSettingsWindow) {
    panelTestApplication();
    FakeAudio audio;
    FakePairing pairing;
    FakePermissions permissions;
    FakeGala gala;
    for (const bool eventEdition : {false, true}) {
        // A fresh tray for each edition over the same fakes; the first is destroyed before the
        // second is built. The null event model is the only difference between the two rounds, so
        // the tab can come from nothing else. The view is read without the window having been
        // opened.
        Tray tray(PanelModels{&audio, &pairing, &permissions, eventEdition ? &gala : nullptr});
        ASSERT_TRUE(tray.settingsWindow());
        QQuickItem* view = tray.settingsWindow()->window().rootObject();
        EXPECT_EQ(view->property("visibleTabs").toStringList().contains("event"), eventEdition);
    }
}

} // namespace
