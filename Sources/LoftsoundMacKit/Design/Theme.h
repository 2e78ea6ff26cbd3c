#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>

namespace loftsound {

// The kit's colours. Four named colours (accent, broadcast, ok, page) with a light and a dark value,
// and the surfaces and text levels that stand in for the system's glass and hierarchical styles.
// Dark is read from the application palette (the window colour's lightness) and read again on every
// palette change, so every binding follows the system appearance without rebuilding a view.
// Main thread only.
class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor broadcast READ broadcast NOTIFY changed)
    Q_PROPERTY(QColor ok READ ok NOTIFY changed)
    Q_PROPERTY(QColor page READ page NOTIFY changed)
    Q_PROPERTY(QColor panel READ panel NOTIFY changed)
    Q_PROPERTY(QColor glass READ glass NOTIFY changed)
    Q_PROPERTY(QColor glassEdge READ glassEdge NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor tertiary READ tertiary NOTIFY changed)
    Q_PROPERTY(QColor orange READ orange NOTIFY changed)
    Q_PROPERTY(QColor switchOff READ switchOff NOTIFY changed)
    Q_PROPERTY(QColor focus READ focus NOTIFY changed)

public:
    struct Values {
        QColor accent, broadcast, ok, page, panel, glass, glassEdge, primary, secondary, tertiary;
        QColor orange;    // warnings of cards: a device off target, a folder that cannot be written
        QColor switchOff; // the track of a switch that is off: 3:1 or better against a card
        QColor focus;     // the keyboard focus ring
    };
    static const Values light;
    static const Values darkValues;

    explicit Theme(QObject* parent = nullptr);

    // Dark when the palette's window colour is darker than middle grey.
    static bool isDark(const QPalette& palette);

    bool dark() const { return dark_; }
    const Values& values() const { return dark_ ? darkValues : light; }
    QColor accent() const { return values().accent; }
    QColor broadcast() const { return values().broadcast; }
    QColor ok() const { return values().ok; }
    QColor page() const { return values().page; }
    QColor panel() const { return values().panel; }
    QColor glass() const { return values().glass; }
    QColor glassEdge() const { return values().glassEdge; }
    QColor primary() const { return values().primary; }
    QColor secondary() const { return values().secondary; }
    QColor tertiary() const { return values().tertiary; }
    QColor orange() const { return values().orange; }
    QColor switchOff() const { return values().switchOff; }
    QColor focus() const { return values().focus; }

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reread();
    bool dark_ = false;
};

} // namespace loftsound
