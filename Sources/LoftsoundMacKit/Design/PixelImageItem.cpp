/*
 * Draws an image stretched over the item's whole area with smoothing off, so enlarged pixels keep
 * hard edges.
 */
#include "LoftsoundMacKit/Design/PixelImageItem.h"

#include <QPainter>

namespace loftsound {

PixelImageItem::PixelImageItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
    setSmooth(false);
}

void PixelImageItem::setImage(const QImage& image) {
    // An equal image emits no signal and asks for no repaint.
    if (image == image_) return;
    image_ = image;
    emit imageChanged();
    update();
}

void PixelImageItem::paint(QPainter* painter) {
    if (image_.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->drawImage(QRectF(0, 0, width(), height()), image_);
}

} // namespace loftsound
