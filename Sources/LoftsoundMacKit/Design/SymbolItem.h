#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

namespace loftsound {

// One of the kit's symbols (an SVG of our own in the resources, drawn in black) painted in `color`.
// An unknown name paints nothing.
class SymbolItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit SymbolItem(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    // The resource path of a symbol ("mic.fill" -> ":/loftsound/Design/Symbols/mic.fill.svg").
    static QString path(const QString& name);

    void paint(QPainter* painter) override;

signals:
    void nameChanged();
    void colorChanged();

private:
    QString name_;
    QColor color_ = Qt::black;
};

} // namespace loftsound
