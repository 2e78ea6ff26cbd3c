#pragma once

#include "LoftsoundMacKit/System/DriverInstaller.h"

#include <QObject>
#include <QString>

#include <functional>

namespace loftsound {

// The driver card's state: whether the plug-in bundle is installed (looked up once, when the card
// is built, in every folder the audio host loads plug-ins from), and an install through the driver
// installer, whose administrator's dialog and copy run off the main thread. Main thread only.
class DriverSetup : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool installed READ installed NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    using Install = std::function<void(DriverInstaller::Completion)>;

    explicit DriverSetup(QObject* parent = nullptr);

    // Replace the installed check and the install for setups made afterwards; empty restores them.
    static void setInstalledCheck(std::function<bool()> check);
    static void setInstall(Install install);

    bool installed() const { return installed_; }
    bool installing() const { return installing_; }
    QString message() const { return message_; }

    // Ignored while an install runs.
    Q_INVOKABLE void install();

signals:
    void changed();

private:
    bool installed_ = false;
    bool installing_ = false;
    QString message_;
};

} // namespace loftsound
