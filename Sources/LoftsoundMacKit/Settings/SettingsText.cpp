#include "LoftsoundMacKit/Settings/SettingsText.h"

#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundCore/Video/VideoQuality.h"
#include "LoftsoundMacKit/Settings/AppIcons.h"

#include <QUrl>
#include <QVariantMap>

namespace loftsound {

namespace {

struct TabInfo {
    const char* id;
    const char* title;
    const char* symbol;
};

constexpr TabInfo tabs[] = {
    {"broadcast", "Broadcast", "dot.radiowaves.left.and.right"},
    {"sound", "Sound", "speaker.wave.2.fill"},
    {"access", "Access", "lock.shield.fill"},
    {"video", "Video", "rectangle.on.rectangle"},
    {"event", "Event", "building.2.fill"},
};

const TabInfo* find(const QString& tab) {
    for (const TabInfo& info : tabs)
        if (tab == QLatin1String(info.id)) return &info;
    return nullptr;
}

// A stored height that is no preset shows as the default preset, as the controller reads it.
VideoQuality presetOrDefault(int height) {
    return VideoQuality::fromRawValue(height).value_or(VideoQuality::p720);
}

bool isBlank(QChar c) {
    // Whitespace that is not a line break.
    return c.isSpace() && c != u'\n' && c != u'\r' && c != QChar(0x2028) && c != QChar(0x2029) &&
           c != QChar(0x0B) && c != QChar(0x0C) && c != QChar(0x85);
}

} // namespace

const QStringList& SettingsText::allTabs() {
    static const QStringList all = [] {
        QStringList ids;
        for (const TabInfo& info : tabs)
            ids << info.id;
        return ids;
    }();
    return all;
}

QString SettingsText::tabTitle(const QString& tab) {
    const TabInfo* info = find(tab);
    return info ? info->title : QString();
}

QString SettingsText::tabSymbol(const QString& tab) {
    const TabInfo* info = find(tab);
    return info ? info->symbol : QString();
}

QStringList SettingsText::visibleTabs(bool broadcast, bool eventEdition) {
    QStringList shown;
    for (const QString& tab : allTabs())
        if ((tab != "broadcast" || broadcast) && (tab != "event" || eventEdition)) shown << tab;
    return shown;
}

QStringList SettingsText::attentionTabs(bool allPermissionsGranted) {
    return allPermissionsGranted ? QStringList() : QStringList{"access"};
}

QString SettingsText::tabOnAppear(const QString& tab, bool broadcast) {
    return broadcast ? QStringLiteral("broadcast") : tab;
}

QString SettingsText::tabAfterModeChange(const QString& tab, bool broadcast) {
    if (broadcast) return QStringLiteral("broadcast");
    return tab == "broadcast" ? QStringLiteral("sound") : tab;
}

QString SettingsText::lowDataTip() {
    return QStringLiteral(
        "Weak Wi-Fi, Communicator only. Every web device plays over WebRTC (Opus): it rides out lost "
        "packets and adapts to the link, so sound stays steady on a poor network, and it keeps "
        "playing in the background in iPhone Safari. It adds a little delay and turns the "
        "equalizer off on those devices. Broadcast ignores it.");
}

QString SettingsText::gainLabel(double percent) {
    return QString::asprintf("%lld%%", static_cast<long long>(percent));
}

QString SettingsText::roundTrip(const QVariant& rttMs) {
    if (!rttMs.isValid() || rttMs.isNull()) return QStringLiteral("\u2026");
    return QString::asprintf("%.0f ms", rttMs.toDouble());
}

QString SettingsText::normalisedLabel(const QString& draft) {
    qsizetype begin = 0, end = draft.size();
    while (begin < end && isBlank(draft[begin]))
        ++begin;
    while (end > begin && isBlank(draft[end - 1]))
        --end;
    return draft.mid(begin, end - begin).toLower();
}

bool SettingsText::isValidLabel(const QString& label) {
    return MDNSHostAlias::isValidLabel(label.toStdString());
}

bool SettingsText::canApply(const QString& draft, const QString& currentLabel, bool checking) {
    return !checking && draft.toLower() != currentLabel;
}

QString SettingsText::accessStatus(bool isInvalid, bool checking, const QString& draft,
                                   const QString& takenLabel, const QString& hostStatus,
                                   const QString& currentLabel) {
    const QString taken =
        QStringLiteral(".local is already used by another device on this network \u2014 pick "
                       "another name.");
    if (isInvalid)
        return QStringLiteral(
            "Letters, digits and hyphens only (up to 63), not starting or ending with a hyphen.");
    if (checking)
        return QStringLiteral("Checking that ") + draft.toLower() + QStringLiteral(".local is free\u2026");
    if (!takenLabel.isEmpty()) return takenLabel + taken;
    if (hostStatus == "active")
        return QStringLiteral("On the phone, open  ") + currentLabel + QStringLiteral(".local  in Safari.");
    if (hostStatus == "conflict") return currentLabel + taken;
    if (hostStatus.startsWith("failed"))
        return QStringLiteral("Couldn\u2019t publish ") + currentLabel +
               QStringLiteral(".local \u2014 phones can still use the computer\u2019s own name.");
    return QStringLiteral("Publishing ") + currentLabel + QStringLiteral(".local\u2026");
}

bool SettingsText::accessStatusWarns(bool isInvalid, const QString& takenLabel, const QString& hostStatus) {
    return isInvalid || !takenLabel.isEmpty() || hostStatus == "conflict";
}

QString SettingsText::addressHint(const QString& ipAddress) {
    if (ipAddress.isEmpty()) return {};
    QString bare = ipAddress;
    bare.remove(QStringLiteral("https://")).remove(QStringLiteral("http://"));
    return QStringLiteral("Android, Windows and TVs can\u2019t open .local names \u2014 on those, type  ") +
           bare + QStringLiteral("  (the QR code already uses it).");
}

bool SettingsText::capturesWholeComputer(const QStringList& capturedAppIDs) {
    return capturedAppIDs.isEmpty();
}

bool SettingsText::isCaptured(const QStringList& capturedAppIDs, const QString& appID) {
    return capturedAppIDs.contains(appID);
}

QString SettingsText::appIconSource(const QString& appID) {
    if (appID.isEmpty() || AppIcons::cachedIcon(appID).isNull()) return {};
    return QStringLiteral("image://appicons/") + QString::fromLatin1(QUrl::toPercentEncoding(appID));
}

QString SettingsText::permissionMark(int state) {
    return state == 0 ? QStringLiteral("checkmark.circle.fill")
                      : QStringLiteral("exclamationmark.circle.fill");
}

QString SettingsText::permissionButton(int state) {
    switch (state) {
    case 0:
        return {};
    case 1:
        return QStringLiteral("Allow\u2026");
    default:
        return QStringLiteral("Open Settings");
    }
}

QString SettingsText::screenDetail(int state, const QString& problem) {
    const QString what = QStringLiteral("The computer\u2019s screen on the phone.");
    if (state == 0) return what;
    if (!problem.isEmpty()) return what + ' ' + problem;
    return what + QStringLiteral(" Loftsound applies it only after it restarts.");
}

QString SettingsText::screenButton(int state, const QString& problem) {
    return problem.isEmpty() ? permissionButton(state) : QString();
}

bool SettingsText::showsRestart(int screenState) {
    return screenState != 0;
}

QString SettingsText::driverNotInstalled() {
    return QStringLiteral("The \"Loftsound\" output device is not installed yet.");
}

QString SettingsText::driverInstalling() {
    return QStringLiteral("Installing\u2026 enter your password when asked.");
}

QString SettingsText::driverFailed(const QString& description) {
    return QStringLiteral("Install failed: ") + description;
}

QVariantList SettingsText::videoSegments() {
    QVariantList segments;
    for (const VideoQuality& preset : VideoQuality::allCases)
        segments << QVariantMap{{"value", int(preset.maxHeight)},
                                {"label", QString::fromStdString(preset.label())}};
    segments << QVariantMap{{"value", 0}, {"label", QStringLiteral("Max per device")}};
    return segments;
}

int SettingsText::videoSelection(bool perDevice, int qualityHeight) {
    return perDevice ? 0 : qualityHeight;
}

bool SettingsText::isVideoChoice(int value) {
    return value == 0 || VideoQuality::fromRawValue(value).has_value();
}

QString SettingsText::videoExplanation(bool perDevice, int qualityHeight) {
    const VideoQuality quality = presetOrDefault(qualityHeight);
    const QString label = QString::fromStdString(quality.label());
    if (perDevice)
        return QStringLiteral(
                   "Every device gets the biggest picture it says it can decode, for example "
                   "1920\u00d71088 on a TV stick, never one it cannot show. Devices that do not say "
                   "get ") +
               label +
               QStringLiteral("; pick that in the other options. Each size is its own screen capture and "
                              "encoder: this uses more CPU, GPU, memory and Wi\u2011Fi, so watch the "
                              "computer\u2019s load.");
    return QStringLiteral("Up to ") + label + QStringLiteral(" at 60 fps, about ") +
           QString::number(quality.megabitsPerSecond()) +
           QStringLiteral(" Mb/s. A window smaller than this is sent at its own size. 1440p and 4K want "
                          "Wi\u2011Fi 6 or 5 GHz close to the router \u2014 otherwise frames drop and the "
                          "picture lags.");
}

} // namespace loftsound
