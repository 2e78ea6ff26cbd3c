/*
 * Turns settings values and reported measurements into the labels, hints, choices and yes-or-no
 * answers of the settings window. Views pass in the current values and get back finished text; the
 * code here keeps no changing state, though the icon lookup reads a cache kept elsewhere. Loose
 * maps from the models are read through reported(), which keeps a missing number apart from zero.
 * Where a text has a matching "warns" function, both test the same conditions and must be changed
 * together.
 */
#include "LoftsoundMacKit/Settings/SettingsText.h"

#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundCore/Sync/SyncHub.h"
#include "LoftsoundCore/Video/VideoQuality.h"
#include "LoftsoundMacKit/Settings/AppIcons.h"

#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <optional>

namespace loftsound {

namespace {

struct TabInfo {
    const char* id;
    const char* title;
    const char* symbol;
};

// The one source of tab order and titles. The ids also appear as literals in visibleTabs(),
// attentionTabs(), tabOnAppear() and tabAfterModeChange(), so renaming one here means renaming it
// there.
constexpr TabInfo tabs[] = {
    {"broadcast", "Broadcast", "dot.radiowaves.left.and.right"},
    {"sound", "Sound", "speaker.wave.2.fill"},
    {"access", "Access", "lock.shield.fill"},
    {"video", "Video", "rectangle.on.rectangle"},
    {"event", "Event", "building.2.fill"},
};

// The result points into the constant table and stays valid for the whole run. An unknown id gives
// null, which tabTitle() and tabSymbol() turn into an empty string.
const TabInfo* find(const QString& tab) {
    for (const TabInfo& info : tabs)
        if (tab == QLatin1String(info.id)) return &info;
    return nullptr;
}

// A stored height that is no preset shows as the default preset, as the controller reads it.
VideoQuality presetOrDefault(int height) {
    return VideoQuality::fromRawValue(height).value_or(VideoQuality::p720);
}

// A value the model reports, absent when the key is missing, empty or null (QML's undefined).
std::optional<double> reported(const QVariantMap& map, const char* key) {
    const QVariant value = map.value(QLatin1String(key));
    if (!value.isValid() || value.isNull()) return std::nullopt;
    // A value that is present but cannot be converted reads as 0, not as absent.
    return value.toDouble();
}

// QChar::isSpace() also accepts line breaks, so they are taken out one by one. The draft " Loft
// \n" therefore loses only its first space: trimming from the end stops at the newline, and
// normalisedLabel() gives "loft \n".
bool isBlank(QChar c) {
    // Whitespace that is not a line break.
    return c.isSpace() && c != u'\n' && c != u'\r' && c != QChar(0x2028) && c != QChar(0x2029) &&
           c != QChar(0x0B) && c != QChar(0x0C) && c != QChar(0x85);
}

} // namespace

const QStringList& SettingsText::allTabs() {
    // Built on the first call and shared afterwards, so callers may keep the reference.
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
    // Each flag can hide only its own tab. With both off, sound, access and video remain, in table
    // order.
    for (const QString& tab : allTabs())
        if ((tab != "broadcast" || broadcast) && (tab != "event" || eventEdition)) shown << tab;
    return shown;
}

QStringList SettingsText::attentionTabs(bool allPermissionsGranted) {
    return allPermissionsGranted ? QStringList() : QStringList{"access"};
}

QString SettingsText::tabOnAppear(const QString& tab, bool broadcast) {
    // Broadcast mode overrides whatever tab was selected before.
    return broadcast ? QStringLiteral("broadcast") : tab;
}

QString SettingsText::tabAfterModeChange(const QString& tab, bool broadcast) {
    if (broadcast) return QStringLiteral("broadcast");
    // Outside Broadcast mode that tab is hidden, so a selection left on it would match nothing in
    // the bar. It moves to Sound, the first tab still shown; other selections are kept.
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
    // The cast drops the fraction, where "%.0f" would round: 149.9 shows as "149%", not "150%".
    return QString::asprintf("%lld%%", static_cast<long long>(percent));
}

QString SettingsText::roundTrip(const QVariant& rttMs) {
    if (!rttMs.isValid() || rttMs.isNull()) return QStringLiteral("\u2026");
    // This one rounds, so 12.6 shows as "13 ms".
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
    // Only the draft is lower-cased, so currentLabel must already be in lower case for equal names
    // to match: "Loft" against "loft" gives false, and the button stays off.
    return !checking && draft.toLower() != currentLabel;
}

QString SettingsText::accessStatus(bool isInvalid, bool checking, const QString& draft,
                                   const QString& takenLabel, const QString& hostStatus,
                                   const QString& currentLabel) {
    const QString taken =
        QStringLiteral(".local is already used by another device on this network \u2014 pick "
                       "another name.");
    // The first case that matches wins: a malformed name, then a running check, then a name found
    // taken, and only then the state of the published name. Moving a case changes which message is
    // seen when several hold at once.
    if (isInvalid)
        return QStringLiteral(
            "Letters, digits and hyphens only (up to 63), not starting or ending with a hyphen.");
    if (checking)
        return QStringLiteral("Checking that ") + draft.toLower() + QStringLiteral(".local is free\u2026");
    if (!takenLabel.isEmpty()) return takenLabel + taken;
    if (hostStatus == "active")
        return QStringLiteral("On the phone, open  ") + currentLabel + QStringLiteral(".local  in Safari.");
    if (hostStatus == "conflict") return currentLabel + taken;
    // A prefix test, because the failure state carries a number after the word.
    if (hostStatus.startsWith("failed"))
        return QStringLiteral("Couldn\u2019t publish ") + currentLabel +
               QStringLiteral(".local \u2014 phones can still use the computer\u2019s own name.");
    // What is left, such as the empty state, "starting" or a state not known here, reads as still
    // publishing.
    return QStringLiteral("Publishing ") + currentLabel + QStringLiteral(".local\u2026");
}

bool SettingsText::accessStatusWarns(bool isInvalid, const QString& takenLabel, const QString& hostStatus) {
    // A failed publish is not counted as a warning; its text offers the computer's own name
    // instead.
    return isInvalid || !takenLabel.isEmpty() || hostStatus == "conflict";
}

QString SettingsText::addressHint(const QString& ipAddress) {
    if (ipAddress.isEmpty()) return {};
    QString bare = ipAddress;
    // Only the scheme is removed; a port or path stays, since the user has to type it.
    bare.remove(QStringLiteral("https://")).remove(QStringLiteral("http://"));
    return QStringLiteral("Android, Windows and TVs can\u2019t open .local names \u2014 on those, type  ") +
           bare + QStringLiteral("  (the QR code already uses it).");
}

bool SettingsText::capturesWholeComputer(const QStringList& capturedAppIDs) {
    return capturedAppIDs.isEmpty();
}

bool SettingsText::isCaptured(const QStringList& capturedAppIDs, const QString& appID) {
    // With an empty list this is false for each app, while capturesWholeComputer() is true: the
    // empty list means everything, not nothing.
    return capturedAppIDs.contains(appID);
}

QString SettingsText::appIconSource(const QString& appID) {
    // Only the cache is asked, so an icon that is not in it gives an empty source.
    if (appID.isEmpty() || AppIcons::cachedIcon(appID).isNull()) return {};
    // Encoding keeps a slash, space or percent sign in the identity from being read as part of the
    // address.
    return QStringLiteral("image://appicons/") + QString::fromLatin1(QUrl::toPercentEncoding(appID));
}

QString SettingsText::permissionMark(int state) {
    // Any state other than 0 gets the exclamation mark, including values outside the known three.
    return state == 0 ? QStringLiteral("checkmark.circle.fill")
                      : QStringLiteral("exclamationmark.circle.fill");
}

QString SettingsText::permissionButton(int state) {
    // State 1 can still be answered by asking the user. The default covers state 2 and unknown
    // values, where the system settings are the way forward.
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
    // A granted permission wins over a reported problem, so a leftover problem text is not shown.
    // When not granted, the problem takes the place of the restart hint; the two never appear
    // together.
    if (state == 0) return what;
    if (!problem.isEmpty()) return what + ' ' + problem;
    return what + QStringLiteral(" Loftsound applies it only after it restarts.");
}

QString SettingsText::screenButton(int state, const QString& problem) {
    // A problem hides the button whatever the state is, while showsRestart() looks at the state
    // alone.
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
    // 0 is the marker for "per device". videoSelection() returns it when that mode is on and
    // isVideoChoice() accepts it apart from the presets, so the three must agree.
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
    // Needed in both modes: with "per device" on, the stored preset is still what devices get when
    // they do not say what they can decode.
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

QVariantList SettingsText::delayChoices() {
    QVariantList choices;
    // Labels go through delayLabel(), so the menu and a delay shown elsewhere read the same.
    for (const int64_t ms : SyncHub::delayChoices)
        choices.push_back(QVariantMap{{"value", int(ms)}, {"label", delayLabel(int(ms))}});
    return choices;
}

QString SettingsText::delayLabel(int delayMs) {
    return QString::fromStdString(SyncHub::label(delayMs));
}

QString SettingsText::codecHint(const QString& codec) {
    // Any codec other than "aac" is described as lossless, both here and in codecBadge().
    if (codec == "aac") return QStringLiteral("192 kb/s per listener \u2014 hundreds can listen.");
    return QStringLiteral("Bit-perfect, ~1.6 Mb/s per listener \u2014 best for up to ~20 listeners.");
}

QString SettingsText::autoSyncTip() {
    return QStringLiteral("This computer\u2019s microphone listens to each device\u2019s blips and corrects "
                          "how late it sounds. Keep the devices where they play from.");
}

QString SettingsText::syncTestTip() {
    return QStringLiteral("Every device blips at each whole second: one blip if they\u2019re in step");
}

bool SettingsText::canRunAutoSync(int listenerCount, int autoSyncState) {
    // Only a running auto-sync blocks a new one; after it has finished or failed it can be started
    // again.
    return listenerCount > 0 && autoSyncState != 1;
}

QString SettingsText::syncSummary(const QVariantList& listeners, double loadMbps) {
    if (listeners.isEmpty()) return QStringLiteral("No listeners yet.");
    // Stays empty until some listener reports an error, which keeps "measuring" apart from a true
    // error of 0. Sizes are compared without their sign: errors of -12.4 and 5 with a third
    // listener silent give 12.4, shown as "3 listening" and "within ±12 ms".
    std::optional<double> largest;
    for (const QVariant& listener : listeners)
        if (const auto error = reported(listener.toMap(), "errorMs"))
            largest = std::max(largest.value_or(0.0), std::fabs(*error));
    if (!largest)
        return QString::number(listeners.size()) + QStringLiteral(" listening \u00b7 measuring\u2026");
    // QString::asprintf() reads its format as UTF-8, so the escaped symbols depend on narrow
    // strings being encoded that way.
    return QString::asprintf("%d listening \u00b7 within \u00b1%.0f ms \u00b7 ~%.0f Mb/s",
                             int(listeners.size()), *largest, loadMbps);
}

namespace {

// Gives the latency the device is using when it differs from the one set for it, and nothing when
// they match or the device has not reported. The comparison is exact, and a missing "latencyMs"
// counts as 0.
std::optional<double> stillApplies(const QVariantMap& listener) {
    const auto applied = reported(listener, "appliedLatencyMs");
    if (applied && *applied != listener.value("latencyMs").toDouble()) return applied;
    return std::nullopt;
}

// How far from its target the device plays: what it hears behind minus the delay and its latency.
std::optional<double> fromTarget(const QVariantMap& listener, double delayMs) {
    const auto heard = reported(listener, "heardBehindMs");
    if (!heard) return std::nullopt;
    // Positive means the device plays late. Heard 530 ms behind with a delay of 500 and a latency
    // of 20 gives 530 - 520 = +10; heard at 516 gives -4.
    return *heard - (delayMs + listener.value("latencyMs").toDouble());
}

} // namespace

QString SettingsText::measurementLine(const QVariantMap& listener, double delayMs) {
    // A device still on another latency shows only that. The figures below are left out until it
    // has taken over the setting, as the target is worked out from the new latency.
    if (const auto applied = stillApplies(listener))
        return QString::asprintf("device still applies %+.0f ms", *applied);
    QStringList parts;
    // Each figure is optional and joins the line only when reported, so a partly measured device
    // shows what is known so far.
    if (const auto off = fromTarget(listener, delayMs))
        parts << QString::asprintf("plays %+.1f ms from target", *off);
    if (const auto speaker = reported(listener, "outputLatencyMs"))
        parts << QString::asprintf("speaker %.0f ms", *speaker);
    if (const auto rtt = reported(listener, "clockRttMs")) parts << QString::asprintf("rtt %.0f ms", *rtt);
    if (parts.isEmpty()) return QStringLiteral("measuring\u2026");
    return parts.join(QStringLiteral(" \u00b7 "));
}

bool SettingsText::measurementWarns(const QVariantMap& listener, double delayMs) {
    // Uses the same two helpers as measurementLine(), so the colour and the text cannot disagree.
    if (stillApplies(listener)) return true;
    const auto off = fromTarget(listener, delayMs);
    // The limit holds in both directions and is not itself a warning: -5.0 gives false, -5.1 gives
    // true. Without a measurement the result is false.
    return off && std::fabs(*off) > 5;
}

QString SettingsText::codecBadge(const QString& codec) {
    return codec == "aac" ? QStringLiteral("AAC") : QStringLiteral("lossless");
}

QString SettingsText::autoSyncProgress(const QString& message) {
    return message + QStringLiteral(" Keep the room quiet for a few seconds.");
}

QString SettingsText::resultLine(const QVariantMap& measurement) {
    const QString name = measurement.value("name").toString();
    const auto lateness = reported(measurement, "latenessMs");
    // A missing lateness means the blips were not heard, the same test as in resultWarns(). Counts
    // that are missing show as 0.
    if (!lateness)
        return name + QStringLiteral(": not heard (") +
               QString::number(measurement.value("blipsHeard").toInt()) + QStringLiteral(" of ") +
               QString::number(measurement.value("blipsPlayed").toInt()) +
               QStringLiteral(" blips) \u2014 turn it up or bring it closer");
    // The limit of 1 ms is included and the sign ignored: -0.8 reads "in sync (-0.8 ms)", while
    // 1.2 reads "was +1.2 ms off".
    if (std::fabs(*lateness) <= 1) return name + QString::asprintf(": in sync (%+.1f ms)", *lateness);
    return name + QString::asprintf(": was %+.1f ms off \u2014 corrected", *lateness);
}

bool SettingsText::resultWarns(const QVariantMap& measurement) {
    return !reported(measurement, "latenessMs");
}

QString SettingsText::loadWarning(double loadMbps) {
    // Written as a negation so that a load that is not a number gives no warning either. Exactly
    // 80 stays quiet.
    if (!(loadMbps > 80)) return {};
    return QString::asprintf(
        "About %.0f Mb/s across all listeners \u2014 more than one Wi\u2011Fi access point "
        "usually carries. Lower the video quality or add access points.",
        loadMbps);
}

QString SettingsText::latencyValue(double ms) {
    // The plus flag shows a sign on zero too: "+0 ms".
    return QString::asprintf("%+.0f ms", ms);
}

QString SettingsText::stepLabel(int step) {
    // The sign is a true minus character, so the number is negated first to avoid a second one:
    // -10 gives "−10". Zero takes the other branch and gives "+0".
    return step < 0 ? QStringLiteral("\u2212") + QString::number(-step)
                    : QStringLiteral("+") + QString::number(step);
}

QString SettingsText::stepName(const QString& device, int step) {
    const QString change = stepLabel(step) + QStringLiteral(" ms");
    return device.isEmpty() ? change : device + QStringLiteral(": ") + change;
}

QString SettingsText::logoLine(const QString& logoName) {
    return logoName.isEmpty() ? QStringLiteral("No logo") : QStringLiteral("Logo: ") + logoName;
}

QString SettingsText::answerCount(int count) {
    return QString::number(count) + QStringLiteral(" answers");
}

QString SettingsText::localPath(const QUrl& url) {
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

QUrl SettingsText::fileUrl(const QString& path) {
    return QUrl::fromLocalFile(path);
}

QUrl SettingsText::picturesFolder() {
    // If the system knows no such folder, the path is empty and so is the URL.
    return QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
}

} // namespace loftsound
