// Writes PNGs of the quick panel in each main state, light and dark, at the scale the environment
// sets (QT_SCALE_FACTOR): `panel-screenshots OUTPUT_DIR`. Runs on the offscreen platform with the
// software renderer, over the fake models. Prints each file it wrote.

#include "FakeModels.h"
#include "ScreenshotSupport.h"

#include "LoftsoundMacKit/Panel/PanelClock.h"
#include "LoftsoundMacKit/Panel/QuickPanel.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QPalette>
#include <QQuickView>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// One picture to take: `name` becomes part of the file name, and `set` changes freshly made fakes
// before the panel is built over them, so the first frame already shows the state.
struct State {
    const char* name;
    std::function<void(FakeAudio&, FakePairing&, FakePermissions&)> set;
};

} // namespace

int main(int argc, char** argv) {
    // The exit code tells the caller what went wrong: 2 for a wrong call, 1 for a picture that
    // could not be written, 0 when the whole set is on disk.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    // Qt picks its platform plugin while the application is constructed, so both variables must be
    // set before this line. Their last argument, 0, keeps a value the caller has already put in
    // the environment.
    QApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    // The scale ends up in the file name, so runs at 1 and 2 can share one folder without
    // overwriting each other.
    const QString scale =
        qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qEnvironmentVariable("QT_SCALE_FACTOR") : "1";

    // A fixed time makes the countdown the same in each run: with 437 seconds left it stands at
    // 7:17.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    const QImage qr =
        FakePairing::render("https://pair.loftsound.example/p#https://192.168.1.20:7789/?p=Zq3xV9aKp2");
    // The setters capture `qr` by reference, so it has to outlive this list.
    const std::vector<State> states{
        {"communicator", [&](FakeAudio&, FakePairing& p, FakePermissions&) { p.qrImage = qr; }},
        {"broadcast",
         [&](FakeAudio& a, FakePairing& p, FakePermissions&) {
             p.qrImage = qr;
             a.syncEnabled = true;
             a.isMicLive = true;
             a.statusText = "Broadcast \u00b7 3 devices in sync";
             a.syncListeners = {FakeAudio::listener("a", "Kitchen iPad", 512.4, 0),
                                FakeAudio::listener("b", "Living-room TV", 497.0, 0),
                                FakeAudio::listener("c", "Pixel 8", QVariant(), 0)};
             a.syncSpreadMs = 12.4;
         }},
        {"attention",
         [&](FakeAudio& a, FakePairing& p, FakePermissions& permissions) {
             p.qrImage = qr;
             permissions.allGranted = false;
             a.captureHealth = 1;
             a.isSoundMuted = true;
         }},
        {"openaccess",
         [&](FakeAudio&, FakePairing& p, FakePermissions&) {
             p.qrImage = qr;
             p.openAccess = true;
         }},
        {"stopped",
         [&](FakeAudio& a, FakePairing& p, FakePermissions&) {
             a.isRunning = false;
             a.statusText = "Failed to start: the sound server is not running (connection refused)";
             // Address and QR image are cleared together, as a stopped server has neither to
             // offer.
             p.address = "";
             p.qrImage = QImage();
         }},
    };

    for (const bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : QPalette(QColor(239, 239, 239)));
        for (const auto& state : states) {
            // New fakes for each picture keep one state's changes out of the next. The panel gets
            // pointers to them and to the clock, so it is declared last and destroyed first.
            FakeAudio audio;
            FakePairing pairing;
            FakePermissions permissions;
            pairing.codeExpiresAt = now.addSecs(437);
            state.set(audio, pairing, permissions);
            PanelClock clock(false);
            clock.setNow(now);
            QuickPanel panel({&audio, &pairing, &permissions}, &clock);
            panel.window().show();
            settle(panel.window(), 1200); // colour and ring animations end
            const QString file =
                QString("%1/panel-%2-%3-%4x.png").arg(folder, state.name, dark ? "dark" : "light", scale);
            const QImage image = panel.window().grabWindow();
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "could not write %s\n", qPrintable(file));
                return 1;
            }
            std::printf("%s\n", qPrintable(file));
        }
    }
    return 0;
}
