#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace loftsound {

// The settings window's rules and texts that are not the models' own: which tabs exist and which
// is selected, and the cards' texts and enable rules. Pure functions, exposed to the views as the
// "SettingsText" singleton; the views only place what they return.
class SettingsText : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lowDataTip READ lowDataTip CONSTANT)
    Q_PROPERTY(QString autoSyncTip READ autoSyncTip CONSTANT)
    Q_PROPERTY(QString syncTestTip READ syncTestTip CONSTANT)
    Q_PROPERTY(QVariantList delayChoices READ delayChoices CONSTANT)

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
    // Sync card. The delay menu: {value, label} for each of the sync hub's delay choices.
    static QVariantList delayChoices();
    // A delay's short label ("500 ms", "10 s", "1 min").
    Q_INVOKABLE static QString delayLabel(int delayMs);
    // The codec's hint under the stream choice.
    Q_INVOKABLE static QString codecHint(const QString& codec);
    static QString autoSyncTip();
    static QString syncTestTip();
    // "Auto-sync" and the test blips need a listener and no running auto-sync; "Tighten" a listener.
    // `autoSyncState` is the controller's: 0 idle, 1 running, 2 finished, 3 failed.
    Q_INVOKABLE static bool canRunAutoSync(int listenerCount, int autoSyncState);
    Q_INVOKABLE static bool canTighten(int listenerCount) { return listenerCount > 0; }
    // The line beside the actions: the listener count, the largest reported error and the load.
    Q_INVOKABLE static QString syncSummary(const QVariantList& listeners, double loadMbps);
    // The line under a synced device: what it reports against its target, and whether that is a
    // warning (still applying another latency, or more than 5 ms from its target).
    Q_INVOKABLE static QString measurementLine(const QVariantMap& listener, double delayMs);
    Q_INVOKABLE static bool measurementWarns(const QVariantMap& listener, double delayMs);
    // "AAC" or "lossless".
    Q_INVOKABLE static QString codecBadge(const QString& codec);
    // The progress line while auto-sync runs.
    Q_INVOKABLE static QString autoSyncProgress(const QString& message);
    // One device's auto-sync result, and whether it is a warning (the blips were not heard).
    Q_INVOKABLE static QString resultLine(const QVariantMap& measurement);
    Q_INVOKABLE static bool resultWarns(const QVariantMap& measurement);
    // The load warning above 80 Mb/s; empty up to it.
    Q_INVOKABLE static QString loadWarning(double loadMbps);
    // The latency stepper: its value ("+12 ms") and a step's label ("−10", "+1").
    Q_INVOKABLE static QString latencyValue(double ms);
    Q_INVOKABLE static QString stepLabel(int step);
    // What a screen reader says for a step button: the device it belongs to and the step
    // ("Kitchen: +10 ms"); the step alone for a device without a name.
    Q_INVOKABLE static QString stepName(const QString& device, int step);

    // Event cards. "Logo: <name>" or "No logo".
    Q_INVOKABLE static QString logoLine(const QString& logoName);
    // A form's answer count ("3 answers").
    Q_INVOKABLE static QString answerCount(int count);
    // A chosen file's or folder's path; empty for anything that is not a local file.
    Q_INVOKABLE static QString localPath(const QUrl& url);
    Q_INVOKABLE static QUrl fileUrl(const QString& path);
    // Where the logo chooser starts: the user's pictures folder.
    Q_INVOKABLE static QUrl picturesFolder();
    // The value that removes an event colour.
    Q_INVOKABLE static QColor noColor() { return {}; }
};

} // namespace loftsound
