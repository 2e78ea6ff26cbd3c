/*
 * Builds the panel's strings and countdown numbers from plain values, keeping no state between
 * calls. The countdown text and the ring's fraction both derive from secondsLeft, so they step
 * together once per whole second. Optional measurements arrive as QVariant, where an invalid or
 * null value means "not known yet" and selects a different text.
 */
#include "LoftsoundMacKit/Panel/PanelText.h"

#include "LoftsoundMacKit/App/Edition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace loftsound {

namespace {

// The pattern must hold exactly one floating-point conversion. Output beyond 63 bytes is cut off
// rather than written past the buffer.
QString format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return QString::fromUtf8(text);
}

} // namespace

QString PanelText::appName() {
    return QString::fromStdString(Edition::current().name);
}

QString PanelText::groupedCode(const QString& code) {
    if (code.size() <= 3) return code;
    return code.left(3) + " " + code.mid(3);
}

// Rounds down: 1999 ms left gives 1 and 999 ms gives 0, so zero shows during the last second
// before expiry. An invalid time on either side also gives 0.
int PanelText::secondsLeft(const QDateTime& expiresAt, const QDateTime& now) {
    if (!expiresAt.isValid() || !now.isValid()) return 0;
    const qint64 ms = now.msecsTo(expiresAt);
    return ms <= 0 ? 0 : int(ms / 1000);
}

QString PanelText::countdown(const QDateTime& expiresAt, const QDateTime& now) {
    const int seconds = secondsLeft(expiresAt, now);
    char text[48];
    // Seconds are padded to two digits: 125 seconds left reads "New code in 2:05".
    std::snprintf(text, sizeof text, "New code in %d:%02d", seconds / 60, seconds % 60);
    return QString::fromUtf8(text);
}

double PanelText::fractionLeft(const QDateTime& expiresAt, const QDateTime& now, double lifetime) {
    // Written as a negation so that a NaN lifetime is rejected along with zero and negative ones.
    // With 45 seconds left of 60 the result is 0.75; the clamp covers an expiry further away than
    // the lifetime.
    if (!(lifetime > 0)) return 0;
    return std::clamp(secondsLeft(expiresAt, now) / lifetime, 0.0, 1.0);
}

QString PanelText::phoneAppTip(bool broadcast) {
    return broadcast
               ? "On iPhone, the Loftsound app keeps playing in sync in the background."
               : "On iPhone, the Loftsound app keeps sound and the mic going in the background, with even "
                 "less delay.";
}

// Integer division drops the remainder: 1500 gives "1 s" and 90000 gives "1 min".
QString PanelText::delayLabel(int delayMs) {
    if (delayMs < 1000) return QString::number(delayMs) + " ms";
    if (delayMs < 60000) return QString::number(delayMs / 1000) + " s";
    return QString::number(delayMs / 60000) + " min";
}

QVariantList PanelText::modeChips(int syncDelayMs) {
    return {QStringList{"Lossless", "~20 ms"}, QStringList{delayLabel(syncDelayMs) + " delay", "Auto-sync"}};
}

QString PanelText::syncSummary(int deviceCount, const QVariant& spreadMs) {
    const QString count =
        deviceCount == 1 ? QStringLiteral("1 device") : QString::number(deviceCount) + " devices";
    if (!spreadMs.isValid() || spreadMs.isNull()) return count;
    // The spread is raised to at least 1 ms, so a measured 0.3 reads as ±1 ms and never as ±0.
    return count + format(" \u00b7 \u00b1%.0f ms", std::max(spreadMs.toDouble(), 1.0));
}

QString PanelText::syncOffset(const QVariant& heardBehindMs, int syncDelayMs, double latencyMs) {
    if (!heardBehindMs.isValid() || heardBehindMs.isNull()) return QString::fromUtf8("measuring\u2026");
    // The target is the shared delay plus the device's latency. Heard 530 ms behind with a delay
    // of 500 and a latency of 20, the device shows "+10.0 ms": positive is late, negative is
    // early.
    return format("%+.1f ms", heardBehindMs.toDouble() - double(syncDelayMs) - latencyMs);
}

QString PanelText::healthSymbol(int state) {
    return state == 2 ? "exclamationmark.triangle.fill" : "arrow.triangle.2.circlepath";
}

QString PanelText::healthTitle(int state) {
    return QString::fromUtf8(state == 2 ? "Sound isn\u2019t recovering" : "Reconnecting sound\u2026");
}

QString PanelText::healthDetail(int state) {
    // Names the standard product in both editions.
    return QString::fromUtf8(state == 2 ? "Quit and reopen Loftsound."
                                        : "A capture hiccup \u2014 this usually clears itself in a moment.");
}

QString PanelText::footerAddress(const QString& address) {
    return address.isEmpty() ? QStringLiteral("No network address") : address;
}

} // namespace loftsound
