/*
 * Timer ticks and outside callers both go through setNow, which stores the time and emits
 * nowChanged even when the value is unchanged.
 */
#include "LoftsoundMacKit/Panel/PanelClock.h"

namespace loftsound {

PanelClock::PanelClock(bool ticking, QObject* parent)
    : QObject(parent), now_(QDateTime::currentDateTimeUtc()) {
    if (!ticking) return;
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, [this] { setNow(QDateTime::currentDateTimeUtc()); });
    timer_.start();
}

void PanelClock::setNow(const QDateTime& now) {
    now_ = now;
    emit nowChanged();
}

} // namespace loftsound
