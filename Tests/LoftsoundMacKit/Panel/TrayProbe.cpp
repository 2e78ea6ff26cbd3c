// The tray icon, its panel and the settings window over the fake models, on the X display of the
// environment, answering one line per command read from standard input:
//   icon      "x y w h" of the tray icon, or "none"
//   panel     "shown x y w h" or "hidden" (with "window" in place of "shown" for an ordinary window)
//   refreshes how many times the audio model was refreshed
//   settings  opens the settings window from the panel's gear action: "shown w h" once it shows
//   broadcast 1|0   switches the fake audio model's mode: "ok"
//   devices N       N devices with long names (receivers and synced listeners): "ok"
//   controls  "ok N" when each of the panel's N controls is on the screen inside the panel, or in
//             its scrolling middle whose view is; else "off" and the controls that are not
//   full      the panel's height with room for all of it
//   seen NAME "ok" when the panel's item of that name is wholly in view as the panel opened (on the
//             screen, inside the panel and, in its scrolling middle, inside the part shown), else "off"
//   shot PATH the whole screen as a PNG, once animations have ended: "ok" or "failed"
// The panel opens at start as the application does (once the icon is on screen).

#include "FakeModels.h"

#include "LoftsoundMacKit/Panel/SettingsWindowController.h"
#include "LoftsoundMacKit/Panel/StatusItemController.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

#include <cmath>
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

QRectF globalRect(QQuickItem* item) {
    const QPointF origin = item->mapToGlobal(QPointF(0, 0));
    return QRectF(origin, QSizeF(item->width(), item->height()));
}

bool isControl(QQuickItem* item) {
    return item->inherits("QQuickAbstractButton") || item->inherits("QQuickSlider") ||
           item->inherits("QQuickComboBox") || item->inherits("QQuickTextInput");
}

void collectControls(QQuickItem* item, QList<QQuickItem*>& found) {
    if (!item->isVisible() || item->opacity() == 0) return;
    if (isControl(item) && item->isEnabled()) found.append(item);
    for (QQuickItem* child : item->childItems())
        collectControls(child, found);
}

// Every control on the screen: inside the panel's window and the screen, or inside the panel's
// scrolling middle (reachable by scrolling) whose view is itself on the screen.
QString controlsOnScreen(QQuickView& window) {
    QQuickItem* root = window.rootObject();
    if (!root || !window.screen()) return "off no-panel";
    const QRectF screen = window.screen()->geometry();
    const QRectF panel = window.geometry();
    QQuickItem* scroller = root->findChild<QQuickItem*>("scroller");
    QQuickItem* middle = scroller ? scroller->property("contentItem").value<QQuickItem*>() : nullptr;
    const QRectF view = scroller ? globalRect(scroller) : QRectF();
    auto inside = [](const QRectF& outer, const QRectF& inner) {
        return inner.adjusted(0.5, 0.5, -0.5, -0.5).intersected(outer) ==
               inner.adjusted(0.5, 0.5, -0.5, -0.5);
    };
    QList<QQuickItem*> controls;
    collectControls(root, controls);
    QStringList off;
    for (QQuickItem* control : controls) {
        bool scrolled = false;
        for (QQuickItem* at = control; at && middle; at = at->parentItem())
            if (at == middle) scrolled = true;
        const QRectF rect = globalRect(control);
        const bool ok = scrolled ? inside(screen, view) && inside(panel, view) &&
                                       control->mapToItem(middle, QPointF(0, 0)).x() >= 0 &&
                                       control->mapToItem(middle, QPointF(control->width(), 0)).x() <=
                                           middle->width() + 0.5
                                 : inside(screen, rect) && inside(panel, rect);
        if (!ok)
            off << (control->objectName().isEmpty() ? QString(control->metaObject()->className())
                                                    : control->objectName());
    }
    if (!inside(screen, panel)) off.prepend("panel");
    return off.isEmpty() ? QString("ok %1").arg(controls.size()) : "off " + off.join(' ');
}

QString seen(QQuickView& window, const QString& name) {
    QQuickItem* root = window.rootObject();
    QQuickItem* target = root ? root->findChild<QQuickItem*>(name) : nullptr;
    if (!target || !target->isVisible() || !window.screen()) return "off";
    const QRectF rect = globalRect(target);
    QRectF shown = QRectF(window.geometry()).intersected(window.screen()->geometry());
    if (QQuickItem* scroller = root->findChild<QQuickItem*>("scroller")) {
        for (QQuickItem* at = target; at; at = at->parentItem())
            if (at == scroller) shown = shown.intersected(globalRect(scroller));
    }
    return shown.contains(rect.adjusted(0.5, 0.5, -0.5, -0.5)) ? "ok" : "off";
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
            } else if (command.rfind("broadcast ", 0) == 0) {
                audio.syncEnabled = command.substr(10) == "1";
                audio.publish();
                answer("ok");
            } else if (command.rfind("devices ", 0) == 0) {
                const int count = std::stoi(command.substr(8));
                QVariantList listeners;
                QVariantList receivers;
                for (int i = 0; i < count; ++i) {
                    const QString name = QString("Conference room display number %1").arg(i + 1);
                    listeners.append(FakeAudio::listener(QString::number(i), name, 500.0 + i, 0));
                    receivers.append(QVariantMap{{"name", name}, {"detail", "sound and microphone"}});
                }
                audio.syncListeners = listeners;
                audio.receivers = receivers;
                audio.statusText = QString("%1 devices").arg(count);
                audio.publish();
                answer("ok");
            } else if (command == "controls") {
                answer(controlsOnScreen(tray.panel().window()));
            } else if (command == "full") {
                QQuickItem* root = tray.panel().root();
                answer(QString::number(root ? std::ceil(root->property("fullHeight").toReal()) : 0));
            } else if (command.rfind("seen ", 0) == 0) {
                answer(seen(tray.panel().window(), QString::fromStdString(command.substr(5))));
            } else if (command.rfind("shot ", 0) == 0) {
                // After the mode change's animations (0.25 s) have ended.
                const QString path = QString::fromStdString(command.substr(5));
                QTimer::singleShot(600, &app, [path] {
                    QScreen* screen = QGuiApplication::primaryScreen();
                    answer(screen && screen->grabWindow(0).save(path, "PNG") ? "ok" : "failed");
                });
            } else {
                answer("?");
            }
        }
    });
    return app.exec();
}
