#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>

namespace loftsound {

// The access card's apply: checks the label against the rule, asks the network whether another
// device already answers to it (a blocking query, run off the main thread), then hands it to the
// audio controller. Only the newest apply acts: a check that ends after a later apply started is
// dropped, so an older answer never applies an older label. Main thread only.
class AccessCheck : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* audio MEMBER audio_ NOTIFY audioChanged)
    Q_PROPERTY(bool isInvalid READ isInvalid NOTIFY changed)
    Q_PROPERTY(bool checking READ checking NOTIFY changed)
    Q_PROPERTY(QString takenLabel READ takenLabel NOTIFY changed)

public:
    // Answers whether another device answers to `label`; runs on a worker thread.
    using Probe = std::function<bool(const QString& label)>;

    explicit AccessCheck(QObject* parent = nullptr);

    // Replaces the network query (1.5 s timeout) for every check started afterwards; empty restores it.
    static void setProbe(Probe probe);

    bool isInvalid() const { return isInvalid_; }
    bool checking() const { return checking_; }
    QString takenLabel() const { return takenLabel_; }

    // Applies `draft` against the controller's current label.
    Q_INVOKABLE void apply(const QString& draft);

signals:
    void audioChanged();
    void changed();

private:
    void finish(std::uint64_t generation, const QString& label, bool taken);

    QPointer<QObject> audio_;
    bool isInvalid_ = false;
    bool checking_ = false;
    QString takenLabel_;
    std::uint64_t generation_ = 0;
};

} // namespace loftsound
