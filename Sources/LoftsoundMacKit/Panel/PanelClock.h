#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>

namespace loftsound {

// The time the pairing countdown shows: the wall clock, read again every second while ticking; a
// clock that does not tick keeps the time it is given (tests and screenshots). Main thread.
class PanelClock : public QObject {
    Q_OBJECT
    Q_PROPERTY(QDateTime now READ now NOTIFY nowChanged)

public:
    explicit PanelClock(bool ticking = true, QObject* parent = nullptr);

    QDateTime now() const { return now_; }
    void setNow(const QDateTime& now);

signals:
    void nowChanged();

private:
    QDateTime now_;
    QTimer timer_;
};

} // namespace loftsound
