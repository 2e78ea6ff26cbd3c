// Writes PNGs of the settings window's tabs, light and dark, over the fake models:
// `settings-screenshots OUTPUT_DIR`. Runs on the offscreen platform with the software renderer.
// Prints each file it wrote.

#include "../Panel/FakeModels.h"
#include "../Panel/ScreenshotSupport.h"

#include "LoftsoundMacKit/Panel/SettingsWindowController.h"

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

    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : QPalette(QColor(239, 239, 239)));
        for (const char* tab : {"sound", "access"}) {
            FakeAudio audio;
            FakePermissions permissions;
            audio.isMicLive = true;
            audio.micGainPercent = 135.6;
            audio.receivers = {QVariantMap{{"label", "Kitchen iPad"}, {"rttMs", 12.6}},
                               QVariantMap{{"label", "Living-room TV"}, {"rttMs", 31.2}},
                               QVariantMap{{"label", "Pixel 8"}, {"rttMs", QVariant()}}};
            permissions.allGranted = std::string(tab) != "access";
            SettingsWindowController settings(&audio, &permissions);
            settings.showWindow();
            settings.window().rootObject()->setProperty("tab", tab);
            settle(settings.window(), 600); // colour animations end
            const QString file = QString("%1/settings-%2-%3.png").arg(folder, tab, dark ? "dark" : "light");
            const QImage image = settings.window().grabWindow();
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "could not write %s\n", qPrintable(file));
                return 1;
            }
            std::printf("%s\n", qPrintable(file));
        }
    }
    return 0;
}
