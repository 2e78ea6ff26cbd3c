/*
 * Turns the engine's pairing state into what the card shows. A refresh reads the code, link, typed
 * address and open-access switch in turn and signals as it goes; the QR image alone is compared
 * first, as drawing it costs the most.
 */
#include "LoftsoundMacKit/Models/PairingModel.h"

#include "LoftsoundCore/QR/QRImage.h"

#include <cstring>

namespace loftsound {

// Fills the fields at once, so a view made later reads real values without waiting for a tick.
PairingModel::PairingModel(ModelEngine& engine, std::function<std::string()> forwardingPage, QObject* parent)
    : QObject(parent), engine_(engine), forwardingPage_(std::move(forwardingPage)) {
    refresh();
}

void PairingModel::refresh() {
    showCode(engine_.currentCode());
    const std::string page = forwardingPage_ ? forwardingPage_() : std::string();
    showLink(qrText(loftsound::pairingLink(engine_), page));
    if (engine_.hasAddresses()) {
        const bool tls = engine_.hasIdentity();
        // Always the preferred host, whereas the link prefers the current IP address; no path or
        // token follows, as this is meant for typing.
        address_ = std::string(tls ? "https" : "http") + "://" + engine_.preferredHost() +
                   engine_.linkPortSuffix(tls);
    } else {
        address_.reset();
    }
    emit addressChanged();
    openAccess_ = engine_.openAccess();
    emit openAccessChanged();
}

QString PairingModel::pairingLink() const {
    const auto link = loftsound::pairingLink(engine_);
    return link ? QString::fromStdString(*link) : QString();
}

void PairingModel::showCode(const PairingStore::Code& code) {
    code_ = code.code;
    emit codeChanged();
    // Cut to whole milliseconds, the unit QDateTime takes: 1.2345 s after the epoch becomes 1234
    // ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(code.expiresAt.time_since_epoch());
    codeExpiresAt_ = QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
    emit codeExpiresAtChanged();
}

void PairingModel::renewCode() {
    showCode(engine_.renewCode());
}

std::optional<std::string> PairingModel::qrText(const std::optional<std::string>& link,
                                                const std::string& page) {
    if (!link) return std::nullopt;
    // With page P and link L the text is "P/p#L". Browsers keep the part after "#" out of the
    // request, so the link and its token are not sent to the page's server.
    return page.empty() ? *link : page + "/p#" + *link;
}

QImage PairingModel::render(const std::string& text) {
    const auto grey = QRImage::render(text, 8, 0);
    if (!grey) return {};
    QImage image(grey->width, grey->height, QImage::Format_Grayscale8);
    // Copied row by row because the two images may pad their rows differently; row 2 starts at
    // twice the source's bytesPerRow.
    for (int y = 0; y < grey->height; ++y)
        std::memcpy(image.scanLine(y), grey->pixels.data() + size_t(y) * size_t(grey->bytesPerRow),
                    size_t(grey->width));
    return image;
}

// Absent equals absent, so a first call without a link emits nothing; losing a link later clears
// the image and does signal.
void PairingModel::showLink(const std::optional<std::string>& text) {
    if (text == linkShownAsQR_) return; // rendered only when the text changes
    linkShownAsQR_ = text;
    qrImage_ = text ? render(*text) : QImage();
    emit qrImageChanged();
}

} // namespace loftsound
