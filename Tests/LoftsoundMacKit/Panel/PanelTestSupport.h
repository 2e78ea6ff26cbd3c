#pragma once

// The Qt application of the view tests (offscreen, software renderer) and small helpers to find,
// read and click items of a view. The application log goes to a private state folder.

#include "LoftsoundMacKit/App/AppTestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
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

// The controls a user can reach: visible, enabled buttons, switches, sliders, menus and text fields.
inline bool isControl(QQuickItem* item) {
    return item->inherits("QQuickAbstractButton") || item->inherits("QQuickSlider") ||
           item->inherits("QQuickComboBox") || item->inherits("QQuickTextInput");
}
inline void collectControls(QQuickItem* item, QList<QQuickItem*>& found) {
    if (!item->isVisible() || item->opacity() == 0 || !item->isEnabled()) return;
    if (isControl(item)) found.push_back(item);
    for (QQuickItem* child : item->childItems())
        collectControls(child, found);
}
inline QList<QQuickItem*> controls(QQuickItem* root) {
    QList<QQuickItem*> found;
    collectControls(root, found);
    return found;
}
inline QString describe(QQuickItem* item) {
    return item->objectName().isEmpty() ? QString(item->metaObject()->className()) : item->objectName();
}

// The items that Tab visits, in order, until the first comes round again (at most `limit`).
inline QList<QQuickItem*> tabCycle(QQuickWindow& window, int limit = 200) {
    window.requestActivate();
    (void)QTest::qWaitForWindowActive(&window, 2000);
    QList<QQuickItem*> visited;
    for (int i = 0; i < limit; ++i) {
        QTest::keyClick(&window, Qt::Key_Tab);
        QQuickItem* focus = window.activeFocusItem();
        if (!focus || (!visited.isEmpty() && focus == visited.front())) break;
        if (!visited.contains(focus)) visited.push_back(focus);
    }
    return visited;
}

// What a screen reader says for the item: its name and its role.
inline QString accessibleName(QQuickItem* item) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
    return face ? face->text(QAccessible::Name) : QString();
}
inline QAccessible::Role accessibleRole(QQuickItem* item) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item);
    return face ? face->role() : QAccessible::NoRole;
}

// WCAG contrast of two opaque colours, and a translucent colour laid over an opaque one.
inline double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
inline double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
inline QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

} // namespace loftsound::test
