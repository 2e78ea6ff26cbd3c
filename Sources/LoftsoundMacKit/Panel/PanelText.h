#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <string>

namespace loftsound {

// Every text of the quick panel that is not the models' own, formatted here (printf rules) so the
// views only place it. The functions are pure; the panel calls them with the models' bound values,
// so each text follows its inputs. Exposed to the views as the "PanelText" singleton.
class PanelText : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)

public:
    using QObject::QObject;

    // The edition's display name ("Loftsound", "Loftsound+").
    static QString appName();

    // The six-digit code as two groups of three ("012 345"); shorter codes as they are.
    Q_INVOKABLE static QString groupedCode(const QString& code);
    // Whole seconds left until `expiresAt` at `now`, 0 once it has passed.
    Q_INVOKABLE static int secondsLeft(const QDateTime& expiresAt, const QDateTime& now);
    // "New code in m:ss".
    Q_INVOKABLE static QString countdown(const QDateTime& expiresAt, const QDateTime& now);
    // The part of the code's lifetime still left, 0 to 1 (0 for a lifetime that is not positive).
    Q_INVOKABLE static double fractionLeft(const QDateTime& expiresAt, const QDateTime& now, double lifetime);

    // The phone-app tip of the pairing card for the current mode.
    Q_INVOKABLE static QString phoneAppTip(bool broadcast);
    // The chips of the mode cards: [Communicator's, Broadcast's], the latter from the shared delay.
    Q_INVOKABLE static QVariantList modeChips(int syncDelayMs);
    // The shared delay's label: whole milliseconds below a second, whole seconds below a minute,
    // whole minutes from there ("500 ms", "1 s", "1 min").
    Q_INVOKABLE static QString delayLabel(int delayMs);

    // The Broadcast summary's header text: the device count, with the spread when one is known.
    Q_INVOKABLE static QString syncSummary(int deviceCount, const QVariant& spreadMs);
    // Whether a synced device has reported how far behind it plays.
    Q_INVOKABLE static bool hasReport(const QVariant& heardBehindMs) {
        return heardBehindMs.isValid() && !heardBehindMs.isNull();
    }
    // One synced device's distance from its target, "measuring…" until it has reported.
    Q_INVOKABLE static QString syncOffset(const QVariant& heardBehindMs, int syncDelayMs, double latencyMs);

    // The capture-health notice for a state (0 healthy, 1 recovering, 2 unavailable): every state but
    // unavailable reads as recovering.
    Q_INVOKABLE static QString healthSymbol(int state);
    Q_INVOKABLE static QString healthTitle(int state);
    Q_INVOKABLE static QString healthDetail(int state);

    // The footer's address, "No network address" when there is none.
    Q_INVOKABLE static QString footerAddress(const QString& address);
};

} // namespace loftsound
