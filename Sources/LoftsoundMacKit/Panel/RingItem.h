#pragma once

#include <QColor>
#include <QQuickPaintedItem>

namespace loftsound {

// The countdown ring: a faint full circle as the track and, over it, the arc of `fraction`
// starting at the top and running clockwise, with round caps.
class RingItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(double fraction READ fraction WRITE setFraction NOTIFY fractionChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor NOTIFY colorChanged)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth NOTIFY colorChanged)

public:
    explicit RingItem(QQuickItem* parent = nullptr);

    double fraction() const { return fraction_; }
    void setFraction(double fraction);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QColor trackColor() const { return track_; }
    void setTrackColor(const QColor& color);
    double lineWidth() const { return lineWidth_; }
    void setLineWidth(double width);

    void paint(QPainter* painter) override;

signals:
    void fractionChanged();
    void colorChanged();

private:
    double fraction_ = 0;
    QColor color_ = Qt::black;
    QColor track_ = Qt::gray;
    double lineWidth_ = 2.4;
};

} // namespace loftsound
