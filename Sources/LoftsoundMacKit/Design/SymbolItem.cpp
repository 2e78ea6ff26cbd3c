/*
 * Draws a symbol in one colour. The setters store a name or colour, notify and ask for a repaint;
 * paint() then loads the SVG afresh, rasterises it off screen, recolours it and draws it over the
 * item.
 */
#include "LoftsoundMacKit/Design/SymbolItem.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

#include <cmath>

namespace loftsound {

SymbolItem::SymbolItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

QString SymbolItem::path(const QString& name) {
    return ":/loftsound/Design/Symbols/" + name + ".svg";
}

void SymbolItem::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    emit nameChanged();
    update();
}

void SymbolItem::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

void SymbolItem::paint(QPainter* painter) {
    if (name_.isEmpty() || width() <= 0 || height() <= 0) return;
    QSvgRenderer renderer(path(name_));
    if (!renderer.isValid()) return;
    // Drawn at device resolution into a mask, then filled with the colour where the mask is set.
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up so a fractional size keeps its last partial pixel: 10.5 wide at scale 1 gives 11.
    const QSize pixels(int(std::ceil(width() * scale)), int(std::ceil(height() * scale)));
    QImage mask(pixels, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter maskPainter(&mask);
        maskPainter.setRenderHint(QPainter::Antialiasing);
        renderer.setAspectRatioMode(Qt::KeepAspectRatio);
        renderer.render(&maskPainter, QRectF(QPointF(0, 0), QSizeF(pixels)));
        // SourceIn keeps the alpha the symbol left and replaces its colour, so a half-covered edge
        // pixel stays half transparent and edges remain smooth.
        maskPainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        maskPainter.fillRect(mask.rect(), color_);
    }
    mask.setDevicePixelRatio(scale);
    painter->drawImage(QRectF(0, 0, width(), height()), mask);
}

} // namespace loftsound
