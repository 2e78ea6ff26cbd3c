#pragma once

// The Qt application of the view tests (offscreen, software renderer) and small helpers to find,
// read and click items of a view. The application log goes to a private state folder.

#include "LoftsoundMacKit/App/AppTestSupport.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace loftsound::test {

inline QApplication& panelTestApplication() {
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_QUICK_BACKEND", "software", 1);
        static int argc = 1;
        static char name[] = "panel-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Waits for the next drawn frame, so bindings, layouts and polish have settled.
inline void nextFrame(QQuickWindow& window) {
    QSignalSpy frame(&window, &QQuickWindow::frameSwapped);
    window.update();
    frame.wait(3000);
}

// Searches the object tree and the visual tree (delegates of repeaters are only in the latter).
inline void collect(QObject* root, const QString& name, QList<QQuickItem*>& found) {
    if (!root) return;
    QList<QObject*> next = root->children();
    if (auto* quickItem = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : quickItem->childItems())
            if (!next.contains(child)) next.push_back(child);
    for (QObject* child : next) {
        if (auto* quickItem = qobject_cast<QQuickItem*>(child);
            quickItem && child->objectName() == name && !found.contains(quickItem))
            found.push_back(quickItem);
        collect(child, name, found);
    }
}

inline QList<QQuickItem*> items(QObject* root, const char* name) {
    QList<QQuickItem*> found;
    collect(root, name, found);
    return found;
}

inline QQuickItem* item(QObject* root, const char* name) {
    const auto found = items(root, name);
    if (found.isEmpty()) throw std::runtime_error(std::string("no item ") + name);
    return found.front();
}

inline QString text(QObject* root, const char* name) {
    QQuickItem* found = item(root, name);
    return found ? found->property("text").toString() : QString("<no %1>").arg(name);
}

// Runs the event loop until `condition` holds (animations, timers); false when the deadline passed.
template <class Condition> bool settlesTo(Condition condition, int deadlineMs = 10000) {
    return QTest::qWaitFor(condition, deadlineMs);
}

inline void click(QQuickWindow& window, QQuickItem* target) {
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(&window, Qt::LeftButton, {}, centre.toPoint());
}

} // namespace loftsound::test
