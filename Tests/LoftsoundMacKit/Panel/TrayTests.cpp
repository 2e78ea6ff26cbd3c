// The tray under a private X server: with a tray host (trayer) the icon shows, the panel opens
// under it by itself, a click on the icon closes it and the next opens it again (refreshing the
// models); the gear opens the settings window at 640 by 600. Without any tray the panel opens as
// an ordinary window.

#include "LoftsoundMacKit/App/AppTestSupport.h" // the probe's log goes to a private state folder
#include "Support/Eventually.h"
#include "Support/Xvfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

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
    void SetUp() override { useScreen(1280, 1024); }
    void useScreen(int width, int height) {
        xvfb_.reset();
        xvfb_ = std::make_unique<Xvfb>(width, height);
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

// The tray host along the screen's top edge at its right end, as a desktop panel would hold it, or
// along another edge.
Child trayHost(const std::string& edge = "top", const std::string& align = "right") {
    return Child({"trayer", "--edge", edge, "--align", align, "--widthtype", "request", "--height", "24",
                  "--SetDockType", "true"});
}

// The probe's icon, once the tray host has laid itself out (wholly on a screen `width` wide, at its
// right end).
bool waitForIcon(Child& app, int width, std::string& icon, Rect& i) {
    return eventually(
        [&] {
            icon = app.ask("icon");
            i = parse(icon);
            return icon != "none" && i.w > 0 && i.x + i.w <= width && i.x >= width - 64;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
}

TEST_F(TrayTest, IconTogglesThePanelPlacedUnderItAndOpensTheSettings) {
    Child trayer = trayHost();
    Child app({probe});
    std::string icon;
    Rect i;
    ASSERT_TRUE(waitForIcon(app, 1280, icon, i)) << icon;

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

bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Laptop screens with the tray at the top: in both modes, with six devices, the panel fits the
// screen under the icon without covering it, and every control is on the screen (those of its
// middle by scrolling). With LOFTSOUND_SCREENSHOT_DIR set, each case is also saved as a picture.
TEST_F(TrayTest, PanelFitsLaptopScreensUnderTheIcon) {
    const char* shots = std::getenv("LOFTSOUND_SCREENSHOT_DIR");
    for (const auto& [width, height] : {std::pair{1366, 768}, std::pair{1280, 800}}) {
        useScreen(width, height);
        Child trayer = trayHost();
        Child app({probe});
        std::string icon;
        Rect i;
        ASSERT_TRUE(waitForIcon(app, width, icon, i)) << icon;
        ASSERT_EQ(app.ask("devices 6"), "ok");
        for (const char* mode : {"0", "1"}) {
            ASSERT_EQ(app.ask(std::string("broadcast ") + mode), "ok");
            std::string panel, controls;
            // Settles once the mode's rows have unfolded and the panel has been placed again.
            EXPECT_TRUE(eventually(
                [&] {
                    panel = app.ask("panel");
                    controls = app.ask("controls");
                    return starts(panel, "shown") && starts(controls, "ok");
                },
                std::chrono::seconds(20), std::chrono::milliseconds(200)))
                << width << "x" << height << " broadcast " << mode << ": " << panel << " / " << controls;
            const Rect p = parse(panel, 1);
            EXPECT_FALSE(overlaps(p, i)) << panel << " covers the icon " << icon;
            EXPECT_GE(p.y, i.y + i.h);
            EXPECT_LE(p.y + p.h, height);
            EXPECT_GE(std::stoi(controls.substr(3)), 8) << controls;
            if (shots) {
                EXPECT_EQ(app.ask("shot " + std::string(shots) + "/panel-" + std::to_string(width) + "x" +
                                  std::to_string(height) + (mode[0] == '1' ? "-broadcast" : "-communicator") +
                                  ".png"),
                          "ok");
            }
        }
    }
}

// A vertical tray along the screen's right edge, its icon half-way down: the panel stands beside
// it with its whole height (not squeezed above the icon), the QR code in view as it opens.
TEST_F(TrayTest, PanelBesideASideTrayKeepsTheWholeHeight) {
    const int width = 1366, height = 768;
    useScreen(width, height);
    Child trayer = trayHost("right", "center");
    Child app({probe});
    std::string icon;
    Rect i;
    ASSERT_TRUE(waitForIcon(app, width, icon, i)) << icon;
    ASSERT_GT(i.y, height / 3) << icon;
    ASSERT_EQ(app.ask("devices 6"), "ok");
    // Settles once the rows have unfolded and the panel has been placed again: all of it, or the
    // work area's height less the gaps.
    std::string panel, full;
    EXPECT_TRUE(eventually(
        [&] {
            panel = app.ask("panel");
            full = app.ask("full");
            return starts(panel, "shown") &&
                   std::abs(parse(panel, 1).h - std::min(std::stoi(full), height - 2 * 6)) <= 1;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(200)))
        << panel << " of " << full;
    const Rect p = parse(panel, 1);
    EXPECT_FALSE(overlaps(p, i)) << panel << " covers the icon " << icon;
    EXPECT_LE(p.x + p.w, i.x);
    EXPECT_GE(p.y, 0);
    EXPECT_LE(p.y + p.h, height);
    EXPECT_EQ(app.ask("seen qrPlate"), "ok");
    EXPECT_TRUE(starts(app.ask("controls"), "ok"));
}

TEST_F(TrayTest, WithoutATrayThePanelOpensAsAWindow) {
    Child app({probe});
    std::string panel;
    EXPECT_TRUE(eventually([&] { return starts(panel = app.ask("panel"), "window"); },
                           std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << panel;
    EXPECT_EQ(app.ask("icon"), "none");
}
