#pragma once

#include <QImage>
#include <QQuickPaintedItem>

namespace loftsound {

// A bitmap scaled to fill the item with no interpolation between pixels, so every module of a QR
// code stays a sharp square at any size. A null image paints nothing.
class PixelImageItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY imageChanged)

public:
    explicit PixelImageItem(QQuickItem* parent = nullptr);

    QImage image() const { return image_; }
    void setImage(const QImage& image);
    bool hasImage() const { return !image_.isNull(); }

    void paint(QPainter* painter) override;

signals:
    void imageChanged();

private:
    QImage image_;
};

} // namespace loftsound
