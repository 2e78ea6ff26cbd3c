// Runs the screenshot program at 1x and 2x and checks what it drew: the panel's page colour, the
// selected mode card in its mode's colour, light and dark, and a QR code that decodes.

#include "ScreenshotSupport.h"

#include "LoftsoundMacKit/Design/Theme.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <string>

namespace {

const std::string folder = LOFTSOUND_BINARY_DIR "/PanelScreenshots";
const std::string program = LOFTSOUND_BINARY_DIR "/Tests/LoftsoundMacKit/Panel/panel-screenshots";
const std::string qrText = "https://pair.loftsound.example/p#https://192.168.1.20:7789/?p=Zq3xV9aKp2";

std::string run(const std::string& command) {
    return loftsound::test::runCommand(command);
}

std::string file(const char* state, bool dark, int scale) {
    return folder + "/panel-" + state + (dark ? "-dark-" : "-light-") + std::to_string(scale) + "x.png";
}

QColor pixel(const std::string& path, int x, int y, int scale) {
    const QImage image(QString::fromStdString(path));
    return image.isNull() ? QColor() : image.pixelColor(x * scale + scale / 2, y * scale + scale / 2);
}

} // namespace

TEST(PanelScreenshots, EveryStateLightAndDarkAtOneAndTwoTimes) {
    // Both scales at once: each run waits mostly on frames and animations.
    auto oneX = std::async(std::launch::async,
                           [] { return run("QT_SCALE_FACTOR=1 " + program + " " + folder + " 2>&1"); });
    auto twoX = std::async(std::launch::async,
                           [] { return run("QT_SCALE_FACTOR=2 " + program + " " + folder + " 2>&1"); });
    const std::string out1 = oneX.get(), out2 = twoX.get();
    ASSERT_EQ(out1.find("exit status"), std::string::npos) << out1;
    ASSERT_EQ(out2.find("exit status"), std::string::npos) << out2;

    for (int scale : {1, 2}) {
        for (bool dark : {false, true}) {
            const auto& values = dark ? loftsound::Theme::darkValues : loftsound::Theme::light;
            const QImage image(QString::fromStdString(file("communicator", dark, scale)));
            ASSERT_FALSE(image.isNull()) << file("communicator", dark, scale);
            EXPECT_EQ(image.width(), 370 * scale);
            EXPECT_EQ(pixel(file("communicator", dark, scale), 3, 3, scale), values.panel);
            // The selected card's fill: its mode's colour.
            EXPECT_EQ(pixel(file("communicator", dark, scale), 160, 72, scale), values.accent)
                << scale << dark;
            EXPECT_EQ(pixel(file("broadcast", dark, scale), 340, 72, scale), values.broadcast)
                << scale << dark;
            for (const char* state : {"communicator", "broadcast", "openaccess"})
                EXPECT_EQ(run("zbarimg --quiet --raw " + file(state, dark, scale) + " 2>/dev/null"),
                          qrText + "\n")
                    << file(state, dark, scale);
        }
    }
}
