// Writes PNGs of the settings window's tabs, light and dark, over the fake models:
// `settings-screenshots OUTPUT_DIR`. The standard edition's tabs are "settings-<tab>-<look>.png",
// the event edition's "settings-plus-<tab>-<look>.png"; a tab taller than the window adds its
// further pages as "…-<tab>-2-<look>.png" and on. Runs on the offscreen platform with the software
// renderer. Prints each file it wrote.

#include "../Panel/FakeModels.h"
#include "../Panel/ScreenshotSupport.h"

#include "LoftsoundMacKit/App/Edition.h"
#include "LoftsoundMacKit/Panel/SettingsWindowController.h"
#include "LoftsoundMacKit/Settings/DriverSetup.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPalette>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace loftsound;
using namespace loftsound::test;

namespace {

struct Shot {
    const char* tab;
    bool eventEdition;
    bool broadcast;
};

// Every tab of both editions; Broadcast shows a finished auto-sync, and a running one in the
// event edition.
constexpr Shot shots[] = {
    {"sound", false, false},    {"access", false, false}, {"video", false, false},
    {"broadcast", false, true}, {"sound", true, false},   {"access", true, false},
    {"video", true, false},     {"event", true, false},   {"broadcast", true, true},
};

// A room of synced devices in their usual states: in step, still applying a new latency, waiting
// for a tap, off target; after an auto-sync run, or during one.
void fillSync(FakeAudio& audio, bool autoSyncRunning) {
    audio.syncEnabled = true;
    audio.statusText = "Broadcast \u00b7 4 devices in sync";
    audio.syncListeners = {
        QVariantMap{{"id", "1"},
                    {"name", "Kitchen iPad"},
                    {"codec", "pcm"},
                    {"latencyMs", 0.0},
                    {"errorMs", -2.4},
                    {"heardBehindMs", 503.1},
                    {"outputLatencyMs", 42.0},
                    {"clockRttMs", 12.4},
                    {"soundRunning", true}},
        QVariantMap{{"id", "2"},
                    {"name", "Living-room TV"},
                    {"codec", "aac"},
                    {"video", true},
                    {"latencyMs", 35.0},
                    {"appliedLatencyMs", 30.0},
                    {"errorMs", 6.8},
                    {"heardBehindMs", 531.0},
                    {"soundRunning", true}},
        QVariantMap{{"id", "3"},
                    {"name", "Pixel 8 in the conference room"},
                    {"codec", "pcm"},
                    {"latencyMs", -1000.0},
                    {"soundRunning", false}},
        QVariantMap{{"id", "4"},
                    {"name", "Studio speakers"},
                    {"codec", "pcm"},
                    {"latencyMs", 1000.0},
                    {"errorMs", 1.2},
                    {"heardBehindMs", 512.4},
                    {"clockRttMs", 8.0},
                    {"soundRunning", true}},
    };
    audio.syncLoadMbps = 86.4;
    if (autoSyncRunning) {
        audio.autoSyncState = 1;
        audio.autoSyncText = "Listening\u2026";
        return;
    }
    audio.autoSyncState = 2;
    audio.autoSyncResults = {
        QVariantMap{{"name", "Kitchen iPad"}, {"latenessMs", 0.6}, {"blipsHeard", 8}, {"blipsPlayed", 8}},
        QVariantMap{{"name", "Living-room TV"}, {"latenessMs", -5.2}, {"blipsHeard", 7}, {"blipsPlayed", 8}},
        QVariantMap{{"name", "Pixel 8"}, {"blipsHeard", 1}, {"blipsPlayed", 8}},
    };
}

void fillEvent(FakeGala& gala) {
    gala.name = "Harbour Gala 2026";
    gala.top = "Welcome aboard";
    gala.welcome = "Dinner is served at 8 pm in the main hall.";
    gala.welcomeOnTV = true;
    gala.logoName = "logo.png";
    gala.accent = QColor(31, 111, 235);
    gala.background = QColor(12, 26, 43);
    gala.logoPlate = QColor(255, 255, 255);
    gala.message = "Sent to every device.";
    gala.forms = {FakeGala::form("dinner", "Dinner choice", true, 12),
                  FakeGala::form("photos", "Photo wall", false, 31),
                  FakeGala::form("feedback", "Feedback", true, QVariant())};
    gala.answersFolder = "/home/ada/Documents/Events/2026/Harbour Gala in the Old Customs House/"
                         "Loftsound+ Answers";
}

const char* look(bool dark) {
    return dark ? "dark" : "light";
}

bool save(QQuickWindow& window, const QString& file) {
    const QImage image = window.grabWindow();
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// Scrolls the settings view's content down by most of a page, at most to its end; false when it
// is at its end already.
bool scrollDown(QQuickView& window) {
    QQuickItem* scroll = window.rootObject()->findChild<QQuickItem*>("scroll");
    auto* flickable = scroll ? scroll->property("contentItem").value<QQuickItem*>() : nullptr;
    if (!flickable) return false;
    const double end = flickable->property("contentHeight").toDouble() - flickable->height();
    const double now = flickable->property("contentY").toDouble();
    if (end - now <= 1) return false;
    flickable->setProperty("contentY", std::min(end, now + flickable->height() - 40));
    settle(window, 50);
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
        for (const Shot& shot : shots) {
            FakeAudio audio;
            FakePermissions permissions;
            FakeGala gala;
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
            permissions.allGranted = std::string(shot.tab) != "access";
            if (!permissions.allGranted) {
                permissions.screenRecording = 2;
                permissions.screenRecordingProblem =
                    "Screen video needs an X11 session: this Wayland session does not let other programs' "
                    "windows be captured. Log in with an X11 session to share the screen.";
            }
            if (shot.broadcast) fillSync(audio, shot.eventEdition);
            fillEvent(gala);
            SettingsWindowController settings(&audio, &permissions);
            // One process draws both editions: the event edition's window carries its name.
            if (shot.eventEdition) {
                settings.window().setTitle(QString::fromStdString(Edition::gala.name));
                settings.setEventModel(&gala);
            }
            settings.showWindow();
            settings.window().rootObject()->setProperty("tab", shot.tab);
            settle(settings.window(), 600); // colour animations end
            const QString name = QString("settings-%1%2").arg(shot.eventEdition ? "plus-" : "", shot.tab);
            if (!save(settings.window(), QString("%1/%2-%3.png").arg(folder, name, look(dark)))) return 1;
            // A tab taller than the window is also drawn a page further down each time, to its end.
            for (int page = 2; scrollDown(settings.window()); ++page)
                if (!save(settings.window(),
                          QString("%1/%2-%3-%4.png").arg(folder, name).arg(page).arg(look(dark))))
                    return 1;
        }
    }
    return 0;
}
