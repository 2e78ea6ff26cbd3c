// Writes PNGs of the settings window's tabs, light and dark, over the fake models:
// `settings-screenshots OUTPUT_DIR`. Runs on the offscreen platform with the software renderer.
// Prints each file it wrote.

#include "../Panel/FakeModels.h"
#include "../Panel/ScreenshotSupport.h"

#include "LoftsoundMacKit/Panel/SettingsWindowController.h"
#include "LoftsoundMacKit/Settings/DriverSetup.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPalette>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace loftsound;
using namespace loftsound::test;

namespace {

bool save(QQuickWindow& window, const QString& file) {
    const QImage image = window.grabWindow();
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    QApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    // The access tab shows the driver card as before an install.
    DriverSetup::setInstalledCheck([] { return false; });

    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : QPalette(QColor(239, 239, 239)));
        for (const char* tab : {"sound", "access", "video"}) {
            FakeAudio audio;
            FakePermissions permissions;
            audio.isMicLive = true;
            audio.micGainPercent = 135.6;
            audio.receivers = {QVariantMap{{"label", "Kitchen iPad"}, {"rttMs", 12.6}},
                               QVariantMap{{"label", "Living-room TV"}, {"rttMs", 31.2}},
                               QVariantMap{{"label", "Pixel 8"}, {"rttMs", QVariant()}}};
            // Chromium's icon comes from its desktop entry; the others have none here.
            audio.captureApps = {
                FakeAudio::app("chromium", "Chromium"), FakeAudio::app("mpv", "mpv Media Player"),
                FakeAudio::app("spotify", "Spotify"), FakeAudio::app("vlc", "VLC media player")};
            audio.capturedAppIDs = {"chromium", "vlc"};
            permissions.allGranted = std::string(tab) != "access";
            if (!permissions.allGranted) {
                permissions.screenRecording = 2;
                permissions.screenRecordingProblem =
                    "Screen video needs an X11 session: this Wayland session does not let other programs' "
                    "windows be captured. Log in with an X11 session to share the screen.";
            }
            SettingsWindowController settings(&audio, &permissions);
            settings.showWindow();
            settings.window().rootObject()->setProperty("tab", tab);
            settle(settings.window(), 600); // colour animations end
            const QString name = QString("settings-%1-%2.png").arg(tab, dark ? "dark" : "light");
            if (!save(settings.window(), folder + "/" + name)) return 1;
            if (std::string(tab) == "access") {
                // The access tab is taller than the window: its end too (permissions and driver).
                auto* scroll = settings.window().rootObject()->findChild<QQuickItem*>("scroll");
                auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
                flickable->setProperty("contentY",
                                       flickable->property("contentHeight").toReal() - flickable->height());
                settle(settings.window(), 100);
                if (!save(settings.window(),
                          folder + "/settings-access-end-" + (dark ? "dark" : "light") + ".png"))
                    return 1;
            }
        }
    }
    return 0;
}
