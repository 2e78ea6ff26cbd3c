// The tray controller's launch and toggling rules, offscreen with the tray host's answers faked.

#include "FakeModels.h"
#include "PanelTestSupport.h"

#include "LoftsoundMacKit/Panel/StatusItemController.h"

#include <QQuickView>

#include <gtest/gtest.h>

#include <memory>

using namespace loftsound;
using namespace loftsound::test;

namespace {

class StatusItemTest : public ::testing::Test {
protected:
    void SetUp() override { panelTestApplication(); }

    std::unique_ptr<StatusItemController> make(bool active, bool tray = true) {
        StatusItemController::Environment environment;
        environment.trayAvailable = [tray] { return tray; };
        environment.statusNotifier = [] { return true; }; // a host that never says where the icon is
        environment.applicationActive = [this, active] { return active || activated; };
        return std::make_unique<StatusItemController>(
            PanelModels{&audio, &pairing, &permissions}, [this] { ++settingsOpened; }, environment);
    }
    std::vector<std::string> refreshes() {
        std::vector<std::string> all = audio.log.calls;
        all.insert(all.end(), pairing.log.calls.begin(), pairing.log.calls.end());
        all.insert(all.end(), permissions.log.calls.begin(), permissions.log.calls.end());
        return all;
    }

    FakeAudio audio;
    FakePairing pairing;
    FakePermissions permissions;
    int settingsOpened = 0;
    bool activated = false;
};

} // namespace

TEST_F(StatusItemTest, ActiveAtLaunchOpensAtOnceAndRefreshesTheModelsFirst) {
    auto tray = make(true);
    tray->showPanelWhenReady(0);
    EXPECT_TRUE(tray->isPanelShown());
    EXPECT_FALSE(tray->opensAsWindow());
    EXPECT_EQ(refreshes(),
              (std::vector<std::string>{"audio.refresh", "pairing.refresh", "permissions.refresh"}));
}

TEST_F(StatusItemTest, AnotherApplicationActiveTheTenthAttemptOpensIt) {
    auto tray = make(false);
    tray->showPanelWhenReady(0);
    QTest::qWait(500); // five attempts at most: timers only come later on a loaded machine
    EXPECT_FALSE(tray->isPanelShown());
    EXPECT_TRUE(settlesTo([&] { return tray->isPanelShown(); }));
    EXPECT_FALSE(tray->opensAsWindow());
}

TEST_F(StatusItemTest, ToggleClosesAndReopensWithFreshModels) {
    auto tray = make(true);
    tray->showPanel();
    tray->showPanel(); // already open: nothing more
    EXPECT_EQ(audio.log.calls.size(), 1u);
    tray->togglePanel();
    EXPECT_FALSE(tray->isPanelShown());
    tray->togglePanel();
    EXPECT_TRUE(tray->isPanelShown());
    EXPECT_EQ(audio.log.calls.size(), 2u);

    QTest::keyClick(&tray->panel().window(), Qt::Key_Escape);
    EXPECT_FALSE(tray->isPanelShown());
    tray->showPanel();

    // The gear: the panel closes, then the settings open.
    tray->panel().openSettings();
    EXPECT_FALSE(tray->isPanelShown());
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(StatusItemTest, NoTrayOpensThePanelAsAWindowAfterThreeSeconds) {
    auto tray = make(true, false);
    tray->showPanelWhenReady(0);
    EXPECT_FALSE(tray->isPanelShown());
    EXPECT_TRUE(settlesTo([&] { return tray->isPanelShown(); }, 20000));
    EXPECT_TRUE(tray->opensAsWindow());
    EXPECT_TRUE(tray->panel().window().flags().testFlag(Qt::WindowTitleHint));
    tray->togglePanel(); // a window is closed like a window; opening again shows the same one
    tray->showPanelWhenReady(0);
    EXPECT_TRUE(tray->isPanelShown());
}
