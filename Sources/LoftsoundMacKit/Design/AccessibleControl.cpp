#include "LoftsoundMacKit/Design/AccessibleControl.h"

#include <QAccessible>
#include <QQuickItem>

// Qt Quick's own accessible item, extended below; Qt's version is the one Debian 12 ships.
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace loftsound {

namespace {

class ControlInterface : public QAccessibleQuickItem {
public:
    using QAccessibleQuickItem::QAccessibleQuickItem;

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleQuickItem::state();
        if (const QQuickItem* control = item(); control && !control->isEnabled()) state.disabled = true;
        return state;
    }
};

// Asked before Qt Quick's own factory (the later installed is asked first); answers for the
// controls a user can reach (buttons, switches, menus, sliders, text fields) that Qt Quick makes
// accessible, and leaves everything else to it.
QAccessibleInterface* controlFactory(const QString& className, QObject* object) {
    auto* control = qobject_cast<QQuickItem*>(object);
    if (!control || className != QLatin1String(object->metaObject()->className())) return nullptr;
    if (!object->inherits("QQuickControl") && !object->inherits("QQuickTextInput")) return nullptr;
    if (!QQuickItemPrivate::get(control)->isAccessible) return nullptr;
    return new ControlInterface(control);
}

} // namespace

namespace AccessibleControl {

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(controlFactory);
        return true;
    }();
    (void)installed;
}

} // namespace AccessibleControl

} // namespace loftsound
