// The tray icon, its panel and the settings window over the fake models, on the X display of the
// environment, answering one line per command read from standard input:
//   icon      "x y w h" of the tray icon, or "none"
//   panel     "shown x y w h" or "hidden" (with "window" in place of "shown" for an ordinary window)
//   refreshes how many times the audio model was refreshed
//   settings  opens the settings window from the panel's gear action: "shown w h" once it shows
// The panel opens at start as the application does (once the icon is on screen).

#include "FakeModels.h"

#include "LoftsoundMacKit/Panel/SettingsWindowController.h"
#include "LoftsoundMacKit/Panel/StatusItemController.h"

#include <QApplication>
#include <QQuickView>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <string>

using namespace loftsound;
using namespace loftsound::test;

namespace {

void answer(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QString geometry(const QRect& rect) {
    return QString("%1 %2 %3 %4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    FakeAudio audio;
    FakePairing pairing;
    FakePermissions permissions;
    pairing.qrImage = FakePairing::render(pairing.link.toStdString());

    SettingsWindowController settings(&audio, &permissions);
    StatusItemController::Environment environment;
    environment.statusNotifier = [] { return false; };
    StatusItemController tray(
        {&audio, &pairing, &permissions}, [&] { settings.showWindow(); }, environment);
    tray.showPanelWhenReady(0);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string command = pending.substr(0, end);
            if (command == "icon") {
                const QRect icon = tray.iconGeometry();
                answer(icon.isEmpty() ? "none" : geometry(icon));
            } else if (command == "panel") {
                QQuickView& window = tray.panel().window();
                answer(!window.isVisible()
                           ? QString("hidden")
                           : (tray.opensAsWindow() ? "window " : "shown ") + geometry(window.geometry()));
            } else if (command == "refreshes") {
                answer(QString::number(
                    std::count(audio.log.calls.begin(), audio.log.calls.end(), "audio.refresh")));
            } else if (command == "settings") {
                tray.panel().openSettings();
                QQuickView& window = settings.window();
                answer(window.isVisible() ? QString("shown %1 %2").arg(window.width()).arg(window.height())
                                          : QString("hidden"));
            } else {
                answer("?");
            }
        }
    });
    return app.exec();
}
