/*
 * Paints a progress ring from a fraction, two colours and a line width. Each setter stores its
 * value, notifies bindings and schedules a repaint, and paint then draws from the stored values
 * alone.
 */
#include "LoftsoundMacKit/Panel/RingItem.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace loftsound {

RingItem::RingItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void RingItem::setFraction(double fraction) {
    // NaN and infinities become 0, because clamping alone would let NaN through.
    fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
    if (fraction == fraction_) return;
    fraction_ = fraction;
    emit fractionChanged();
    update();
}

void RingItem::setColor(const QColor& color) {
    color_ = color;
    emit colorChanged();
    update();
}

void RingItem::setTrackColor(const QColor& color) {
    track_ = color;
    emit colorChanged();
    update();
}

void RingItem::setLineWidth(double width) {
    lineWidth_ = width;
    emit colorChanged();
    update();
}

void RingItem::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    const double inset = lineWidth_ / 2;
    const QRectF circle(inset, inset, width() - lineWidth_, height() - lineWidth_);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(track_, lineWidth_));
    painter->drawEllipse(circle);
    // A round cap would leave a dot at the top even for an empty arc.
    if (fraction_ <= 0) return;
    // Angles in sixteenths of a degree, counter-clockwise from three o'clock: start at twelve, go
    // clockwise (negative span).
    painter->setPen(QPen(color_, lineWidth_, Qt::SolidLine, Qt::RoundCap));
    // A fraction of 0.25 gives a span of -1440, ending at three o'clock.
    painter->drawArc(circle, 90 * 16, -int(std::lround(fraction_ * 360 * 16)));
}

} // namespace loftsound
