#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace loftsound {

// The settings window's rules and texts that are not the models' own: which tabs exist and which
// is selected, and the access card's texts and enable rules. Pure functions, exposed to the views as
// the "SettingsText" singleton; the views only place what they return.
class SettingsText : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lowDataTip READ lowDataTip CONSTANT)

public:
    using QObject::QObject;

    // Tabs are named by their identifiers, in the bar's order: broadcast, sound, access, video, event.
    static const QStringList& allTabs();
    Q_INVOKABLE static QString tabTitle(const QString& tab);
    Q_INVOKABLE static QString tabSymbol(const QString& tab);
    // The tabs shown: Broadcast only in Broadcast mode, Event only in the event edition.
    Q_INVOKABLE static QStringList visibleTabs(bool broadcast, bool eventEdition);
    // The tabs that carry the attention mark: Access while a permission is missing.
    Q_INVOKABLE static QStringList attentionTabs(bool allPermissionsGranted);
    // The selection when the view comes on screen.
    Q_INVOKABLE static QString tabOnAppear(const QString& tab, bool broadcast);
    // The selection after the mode changed to `broadcast`.
    Q_INVOKABLE static QString tabAfterModeChange(const QString& tab, bool broadcast);

    // The low-data switch's tooltip.
    static QString lowDataTip();

    // A gain slider's value: the whole percent, fraction dropped ("150%").
    Q_INVOKABLE static QString gainLabel(double percent);

    // A device's round-trip time: whole milliseconds ("13 ms"), "…" until one is measured.
    Q_INVOKABLE static QString roundTrip(const QVariant& rttMs);

    // Access card. The label an apply tests: blanks (not line breaks) trimmed, lower-cased.
    Q_INVOKABLE static QString normalisedLabel(const QString& draft);
    Q_INVOKABLE static bool isValidLabel(const QString& label);
    // "Apply" is enabled unless the lower-cased draft is the current label or a check runs.
    Q_INVOKABLE static bool canApply(const QString& draft, const QString& currentLabel, bool checking);
    // The status line. `hostStatus` is the engine's ("", "starting", "active", "conflict", "failed(N)").
    Q_INVOKABLE static QString accessStatus(bool isInvalid, bool checking, const QString& draft,
                                            const QString& takenLabel, const QString& hostStatus,
                                            const QString& currentLabel);
    // Whether the status line is a warning (drawn in the accent colour).
    Q_INVOKABLE static bool accessStatusWarns(bool isInvalid, const QString& takenLabel,
                                              const QString& hostStatus);
    // The hint for devices that cannot open ".local" names; empty without an address.
    Q_INVOKABLE static QString addressHint(const QString& ipAddress);

    // Sources card. "Whole computer" reads on while no app is picked; an app's switch reads on
    // while its identity is picked.
    Q_INVOKABLE static bool capturesWholeComputer(const QStringList& capturedAppIDs);
    Q_INVOKABLE static bool isCaptured(const QStringList& capturedAppIDs, const QString& appID);
    // The program's icon as an image address, empty when it has none (the row shows a glyph).
    Q_INVOKABLE static QString appIconSource(const QString& appID);

    // Permissions card. `state` is the model's: 0 granted, 1 never asked, 2 missing.
    Q_INVOKABLE static QString permissionMark(int state);
    // The row's button title; empty when the row has none.
    Q_INVOKABLE static QString permissionButton(int state);
    // The screen row's detail: what the machine reports stands in for the system's own hint.
    Q_INVOKABLE static QString screenDetail(int state, const QString& problem);
    // The screen row's button: none once granted, nor when the machine says why it cannot capture
    // (there is nothing to allow or open then: the detail says what to do).
    Q_INVOKABLE static QString screenButton(int state, const QString& problem);
    Q_INVOKABLE static bool showsRestart(int screenState);

    // Driver card.
    static QString driverNotInstalled();
    static QString driverInstalling();
    static QString driverFailed(const QString& description);

    // Video card. The segments in order, as {value, label}: the four presets (value: the height),
    // then "Max per device" (0).
    Q_INVOKABLE static QVariantList videoSegments();
    Q_INVOKABLE static int videoSelection(bool perDevice, int qualityHeight);
    // Whether a segment's value stands for something (0 or a preset's height).
    Q_INVOKABLE static bool isVideoChoice(int value);
    Q_INVOKABLE static QString videoExplanation(bool perDevice, int qualityHeight);
};

} // namespace loftsound
