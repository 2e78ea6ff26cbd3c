// Runs the settings screenshot program and checks what it drew: the window's size, the page colour
// and the selected tab's capsule in the mode colour, light and dark, in both editions.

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
        const std::string look = dark ? "-dark.png" : "-light.png";
        for (const char* name : {"sound", "access", "video", "broadcast", "plus-sound", "plus-access",
                                 "plus-video", "plus-event", "plus-broadcast"}) {
            const std::string file = folder + "/settings-" + name + look;
            const QImage image(QString::fromStdString(file));
            ASSERT_FALSE(image.isNull()) << file;
            EXPECT_EQ(image.size(), QSize(640, 600));
            EXPECT_EQ(image.pixelColor(4, 4), values.page) << file;
        }
        // The selected tab's capsule is filled with the mode colour: Sound (second in Communicator
        // mode) in the accent colour, Broadcast (first in Broadcast mode) in the broadcast colour.
        const std::string sound = folder + "/settings-sound" + look;
        EXPECT_EQ(QImage(QString::fromStdString(sound)).pixelColor(98, 191), values.accent) << sound;
        for (const char* name : {"broadcast", "plus-broadcast"}) {
            const std::string file = folder + "/settings-" + name + look;
            EXPECT_EQ(QImage(QString::fromStdString(file)).pixelColor(26, 191), values.broadcast) << file;
        }
        // The tall tabs go on over further pages.
        for (const char* name : {"access-2", "broadcast-2", "plus-event-2"})
            EXPECT_FALSE(QImage(QString::fromStdString(folder + "/settings-" + name + look)).isNull())
                << name;
    }
}
