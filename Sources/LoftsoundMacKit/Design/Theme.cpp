/*
 * Chooses between two fixed colour tables by the application palette. An event filter on the
 * application calls reread() at a palette change, which notifies only when the light or dark
 * answer flips.
 */
#include "LoftsoundMacKit/Design/Theme.h"

#include <QEvent>
#include <QGuiApplication>

namespace loftsound {

// The four named colours are the kit's; the rest stand in for the platform's glass, text levels
// and orange.
const Theme::Values Theme::light{
    QColor(176, 99, 56),     QColor(47, 111, 134),       QColor(22, 163, 74), QColor(246, 242, 238),
    QColor(236, 231, 226),   QColor(255, 255, 255, 170), QColor(0, 0, 0, 22), QColor(28, 24, 21),
    QColor(28, 24, 21, 150), QColor(28, 24, 21, 95),     QColor(208, 108, 6),
    QColor(28, 24, 21, 140), QColor(37, 99, 235),
};
// Filled by position in the order of the members of Values, so a member inserted there must be
// inserted here and in light.
const Theme::Values Theme::darkValues{
    QColor(201, 132, 90),       QColor(95, 163, 189),       QColor(52, 211, 153),      QColor(28, 24, 21),
    QColor(36, 32, 29),         QColor(255, 255, 255, 20),  QColor(255, 255, 255, 26), QColor(245, 241, 237),
    QColor(245, 241, 237, 160), QColor(245, 241, 237, 100), QColor(255, 159, 10),
    QColor(245, 241, 237, 110), QColor(96, 165, 250),
};

Theme::Theme(QObject* parent) : QObject(parent) {
    if (qApp) qApp->installEventFilter(this);
    reread();
}

bool Theme::isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
    // An application filter sees other objects' events too, hence the check on watched.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) reread();
    return QObject::eventFilter(watched, event);
}

void Theme::reread() {
    const bool dark = isDark(QGuiApplication::palette());
    // dark_ starts false, so a light start emits nothing.
    if (dark == dark_) return;
    dark_ = dark;
    emit changed();
}

} // namespace loftsound
