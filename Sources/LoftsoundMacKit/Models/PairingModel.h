#pragma once

#include "LoftsoundMacKit/Models/ModelEngine.h"

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace loftsound {

// What the pairing card and the panel's footer show: the six-digit code with its expiry, the QR code
// of the pairing link (through the forwarding page when one is set), the address to type, and the
// open-access switch. Main thread only; the pairing store guards its own code and token.
class PairingModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString code READ qCode NOTIFY codeChanged)
    Q_PROPERTY(QDateTime codeExpiresAt READ codeExpiresAt NOTIFY codeExpiresAtChanged)
    Q_PROPERTY(QString address READ qAddress NOTIFY addressChanged)
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY qrImageChanged)
    Q_PROPERTY(bool openAccess READ openAccess NOTIFY openAccessChanged)
    Q_PROPERTY(double codeLifetime READ codeLifetime CONSTANT)

public:
    // `forwardingPage` gives the forwarding page's address ("" for none) at every refresh.
    PairingModel(ModelEngine& engine, std::function<std::string()> forwardingPage, QObject* parent = nullptr);

    const std::string& code() const { return code_; }
    QDateTime codeExpiresAt() const { return codeExpiresAt_; }
    const std::optional<std::string>& address() const { return address_; }
    const QImage& qrImage() const { return qrImage_; }
    bool openAccess() const { return openAccess_; }
    double codeLifetime() const { return PairingStore::codeLifetime; }
    // The text the QR image shows (absent: no image).
    const std::optional<std::string>& qrText() const { return linkShownAsQR_; }

    Q_INVOKABLE void refresh();
    void showCode(const PairingStore::Code& code);
    // The pairing card's renew action: a new code and link token at once.
    Q_INVOKABLE void renewCode();
    // The pairing link as it stands now, for the footer's copy action ("" without an address).
    Q_INVOKABLE QString pairingLink() const;

    QString qCode() const { return QString::fromStdString(code_); }
    QString qAddress() const { return address_ ? QString::fromStdString(*address_) : QString(); }

    // The QR text for a link: the forwarding page, "/p#" and the link; the link itself without one.
    static std::optional<std::string> qrText(const std::optional<std::string>& link, const std::string& page);
    // The QR symbol at 8 pixels per module, no margin; a null image when the text has none.
    static QImage render(const std::string& text);

signals:
    void codeChanged();
    void codeExpiresAtChanged();
    void addressChanged();
    void qrImageChanged();
    void openAccessChanged();

private:
    void showLink(const std::optional<std::string>& text);

    ModelEngine& engine_;
    std::function<std::string()> forwardingPage_;
    std::string code_;
    QDateTime codeExpiresAt_ = QDateTime::currentDateTimeUtc();
    std::optional<std::string> address_;
    QImage qrImage_;
    bool openAccess_ = false;
    std::optional<std::string> linkShownAsQR_;
};

} // namespace loftsound
