#include "LoftsoundMacKit/Design/DesignKit.h"

#include "LoftsoundMacKit/Design/AccessibleControl.h"
#include "LoftsoundMacKit/Design/AppMode.h"
#include "LoftsoundMacKit/Design/PixelImageItem.h"
#include "LoftsoundMacKit/Design/SymbolItem.h"
#include "LoftsoundMacKit/Design/Theme.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSet>
#include <QUrl>

namespace loftsound {

namespace {

class KeyboardFilter : public QObject {
public:
    KeyboardFilter(QQuickWindow& window, std::function<void()> escape)
        : QObject(&window), window_(window), escape_(std::move(escape)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &window_) return false;
        if (event->type() == QEvent::KeyRelease) {
            // The release of a Return or Enter already acted on as Space: a menu would take it as
            // the choice of its highlighted row and close the menu the press had just opened.
            auto* key = static_cast<QKeyEvent*>(event);
            if (!isReturn(*key) || !heldReturn_.contains(key->key())) return false;
            if (!key->isAutoRepeat()) heldReturn_.remove(key->key());
            return true;
        }
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        QQuickItem* focus = window_.activeFocusItem();
        // The keypad's Enter carries the keypad modifier.
        if (isReturn(*key) && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && focus &&
            (focus->inherits("QQuickAbstractButton") || focus->inherits("QQuickComboBox"))) {
            heldReturn_.insert(key->key());
            // Held down, it acts once, as Space does.
            if (key->isAutoRepeat()) return true;
            // The controls take Space; Return and Enter mean the same to a user: a button is
            // pressed, a closed menu opens, an open one takes its highlighted row.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
            QCoreApplication::sendEvent(&window_, &press);
            QCoreApplication::sendEvent(&window_, &release);
            return true;
        }
        if (key->key() == Qt::Key_Escape && escape_) {
            if (popupOpen()) return false; // an open menu or tip closes first
            escape_();
            return true;
        }
        return false;
    }

private:
    static bool isReturn(const QKeyEvent& key) {
        return key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter;
    }

    bool popupOpen() const {
        for (QQuickItem* child : window_.contentItem()->childItems())
            if (child->inherits("QQuickOverlay"))
                for (QQuickItem* popup : child->childItems())
                    // A popup's item belongs to its popup object; a tip is no menu.
                    if (popup->isVisible() &&
                        !(popup->parent() && popup->parent()->inherits("QQuickToolTip")))
                        return true;
        return false;
    }

    QQuickWindow& window_;
    std::function<void()> escape_;
    // The Return and Enter keys pressed as Space whose release is still to come.
    QSet<int> heldReturn_;
};

} // namespace

namespace DesignKit {

void useKeyboard(QQuickWindow& window, std::function<void()> escape) {
    window.installEventFilter(new KeyboardFilter(window, std::move(escape)));
}

Theme& theme() {
    static Theme* instance = new Theme; // lives as long as the process, like the colours it stands for
    return *instance;
}

void install(QQmlEngine& engine) {
    static const bool registered = [] {
        // The platform's default style draws its own chrome; the kit draws everything itself.
        QQuickStyle::setStyle("Basic");
        AccessibleControl::install();
        constexpr const char* uri = "Loftsound.Design";
        // One instance per engine (the engine owns it): the panel and the settings window each have one.
        qmlRegisterSingletonType<Theme>(uri, 1, 0, "Theme",
                                        [](QQmlEngine*, QJSEngine*) { return new Theme; });
        qmlRegisterSingletonType<AppModes>(uri, 1, 0, "AppModes",
                                           [](QQmlEngine*, QJSEngine*) { return new AppModes; });
        qmlRegisterType<SymbolItem>(uri, 1, 0, "Symbol");
        qmlRegisterType<PixelImageItem>(uri, 1, 0, "PixelImage");
        for (const char* component :
             {"Glass", "GlassCard", "AppHeader", "LiveBadge", "ToggleTile", "MicAndSoundTiles",
              "CapsuleButton", "PressableBackground", "PoweredBy", "ModeSwitch", "FocusRing", "KitTip"})
            qmlRegisterType(QUrl(QString("qrc:/loftsound/Design/%1.qml").arg(component)), uri, 1, 0,
                            component);
        return true;
    }();
    (void)registered;
    (void)engine;
}

} // namespace DesignKit

} // namespace loftsound
