// The tray under a private X server: with a tray host (trayer) the icon shows, the panel opens
// under it by itself, a click on the icon closes it and the next opens it again (refreshing the
// models); the gear opens the settings window at 640 by 600. Without any tray the panel opens as
// an ordinary window.

#include "LoftsoundMacKit/App/AppTestSupport.h" // the probe's log goes to a private state folder
#include "Support/Eventually.h"
#include "Support/Xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

using namespace loftsound::test;

namespace {

const std::string probe = LOFTSOUND_BINARY_DIR "/Tests/LoftsoundMacKit/Panel/tray-probe";

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

Rect parse(const std::string& text, int skip = 0) {
    std::istringstream in(text);
    std::string word;
    for (int i = 0; i < skip; ++i)
        in >> word;
    Rect r;
    in >> r.x >> r.y >> r.w >> r.h;
    return r;
}

bool starts(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = std::make_unique<Xvfb>(1280, 1024);
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_QUICK_BACKEND", "software", 1);
        // No session bus: nothing may start one.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-loftsound-test-bus", 1);
    }
    void click(int x, int y) {
        const std::string command =
            "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::unique_ptr<Xvfb> xvfb_;
};

} // namespace

TEST_F(TrayTest, IconTogglesThePanelPlacedUnderItAndOpensTheSettings) {
    Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                  "--SetDockType", "true"});
    Child app({probe});

    // The icon, once the tray host has laid itself out (wholly on the screen).
    std::string icon;
    Rect i;
    ASSERT_TRUE(eventually(
        [&] {
            icon = app.ask("icon");
            i = parse(icon);
            return icon != "none" && i.w > 0 && i.x + i.w <= 1280 && i.x >= 1280 - 64;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << icon;

    // At launch, once the icon is on screen: under it, inside the screen.
    std::string panel;
    ASSERT_TRUE(eventually([&] { return starts(panel = app.ask("panel"), "shown"); },
                           std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << panel;
    const Rect p = parse(panel, 1);
    EXPECT_EQ(p.w, 370);
    EXPECT_GE(p.y, i.y + i.h);
    EXPECT_LT(p.y, i.y + i.h + 20);
    EXPECT_LE(p.x + p.w, 1280);
    EXPECT_LE(p.x, i.x + i.w / 2); // the icon's centre is above the panel
    EXPECT_GE(p.x + p.w, i.x + i.w / 2);

    const std::string before = app.ask("refreshes");
    click(i.x + i.w / 2, i.y + i.h / 2);
    EXPECT_TRUE(eventually([&] { return app.ask("panel") == "hidden"; }, std::chrono::seconds(20),
                           std::chrono::milliseconds(100)));
    click(i.x + i.w / 2, i.y + i.h / 2);
    EXPECT_TRUE(eventually([&] { return starts(panel = app.ask("panel"), "shown"); },
                           std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << panel;
    EXPECT_GT(std::stoi(app.ask("refreshes")), std::stoi(before)); // refreshed on opening

    EXPECT_EQ(app.ask("settings"), "shown 640 600");
    EXPECT_EQ(app.ask("panel"), "hidden"); // the gear closes the panel first
}

TEST_F(TrayTest, WithoutATrayThePanelOpensAsAWindow) {
    Child app({probe});
    std::string panel;
    EXPECT_TRUE(eventually([&] { return starts(panel = app.ask("panel"), "window"); },
                           std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << panel;
    EXPECT_EQ(app.ask("icon"), "none");
}
