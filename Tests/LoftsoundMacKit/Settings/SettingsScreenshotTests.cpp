// Runs the settings screenshot program and checks what it drew: the window's size, the page colour
// and the selected tab's capsule in the accent colour, light and dark.

#include "../Panel/ScreenshotSupport.h"

#include "LoftsoundMacKit/Design/Theme.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

const std::string folder = LOFTSOUND_BINARY_DIR "/SettingsScreenshots";
const std::string program = LOFTSOUND_BINARY_DIR "/Tests/LoftsoundMacKit/Settings/settings-screenshots";

std::string run(const std::string& command) {
    return loftsound::test::runCommand(command);
}

} // namespace

TEST(SettingsScreenshots, TabsLightAndDark) {
    const std::string out = run(program + " " + folder + " 2>&1");
    ASSERT_EQ(out.find("exit status"), std::string::npos) << out;
    for (bool dark : {false, true}) {
        const auto& values = dark ? loftsound::Theme::darkValues : loftsound::Theme::light;
        for (const char* tab : {"sound", "access", "access-end", "video"}) {
            const std::string file = folder + "/settings-" + tab + (dark ? "-dark" : "-light") + ".png";
            const QImage image(QString::fromStdString(file));
            ASSERT_FALSE(image.isNull()) << file;
            EXPECT_EQ(image.size(), QSize(640, 600));
            EXPECT_EQ(image.pixelColor(4, 4), values.page) << file;
        }
        // The selected tab's capsule (Sound, then Access) is filled with the accent colour.
        const std::string sound = folder + "/settings-sound" + (dark ? "-dark" : "-light") + ".png";
        EXPECT_EQ(QImage(QString::fromStdString(sound)).pixelColor(98, 191), values.accent) << sound;
    }
}
