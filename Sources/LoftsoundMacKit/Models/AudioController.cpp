/*
 * Keeps one options record in step with the stored preferences, the engine and the views. A user
 * action changes the record and then reaches the engine by a live call or by restartIfRunning(),
 * which hands over the whole record, so a field has to be set before that call. In the other
 * direction refresh() pulls the engine's state into cached fields, and the status line, sync
 * spread and load are computed from those when read. Starts, stops and auto-sync finish through
 * callbacks that update the same cached fields.
 */
#include "LoftsoundMacKit/Models/AudioController.h"

#include "LoftsoundMacKit/App/AppLog.h"
#include "LoftsoundMacKit/App/Preferences.h"

#include <QPointer>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace loftsound {

namespace {

// An absent value reaches the views as an empty QVariant.
QVariant optionalValue(const std::optional<double>& value) {
    return value ? QVariant(*value) : QVariant();
}

std::string text(bool value) {
    return value ? "true" : "false";
}

// Strips spaces and tabs at both ends only: " studio\t" gives "studio", a blank text gives an
// empty one, and a line break is kept.
std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

AudioController::AudioController(ModelEngine& engine, PreferenceStore& preferences, Runtime::Options options,
                                 std::function<std::vector<CaptureApp>()> currentApps, QObject* parent)
    : QObject(parent), engine_(engine), preferences_(preferences), currentApps_(std::move(currentApps)),
      options_(std::move(options)) {
    // Gives the views engine values from their first binding. An empty currentApps function is
    // allowed and reads as no apps.
    refresh();
}

VideoQuality AudioController::videoQuality() const {
    // A stored size that is no preset shows as the default one.
    const auto preset = VideoQuality::fromRawValue(options_.videoQuality.maxHeight);
    // The preset is found by height alone, so the stored HEVC flag has to be put back on it. The
    // fallback is returned as it stands.
    return preset ? preset->withHEVC(options_.videoQuality.hevc) : VideoQuality::p720;
}

void AudioController::announceOptions() {
    // Both signals are needed: isMicLive, statusText, the spread and the load also read options_,
    // but their properties notify through derivedChanged.
    emit optionsChanged();
    emit derivedChanged();
}

// ---- refresh ----

void AudioController::refresh() {
    isRunning_ = engine_.isRunning();
    emit isRunningChanged();
    isMicMuted_ = engine_.micMuted();
    emit isMicMutedChanged();
    isSoundMuted_ = engine_.outputMuted();
    emit isSoundMutedChanged();
    isMicTestRunning_ = engine_.isMicMonitorRunning();
    emit isMicTestRunningChanged();
    hostStatus_ = engine_.hostStatus();
    emit hostStatusChanged();
    if (const auto ip = engine_.currentIP()) {
        // Asked once so that the scheme and the port suffix agree with each other.
        const bool tls = engine_.hasIdentity();
        ipAddress_ = std::string(tls ? "https" : "http") + "://" + *ip + engine_.linkPortSuffix(tls);
    } else {
        ipAddress_.reset();
    }
    emit ipAddressChanged();
    setSyncListenersList(engine_.syncListeners());

    // Read through the facade's own statistics window: the 5 s log line keeps its figures.
    std::optional<RuntimeStats> stats;
    // Statistics are read only while the engine runs. Otherwise the count falls to 0 and the
    // receivers list is emptied.
    if (isRunning_) stats = engine_.stats();
    listenerCount_ = stats ? int(stats->totalListeners()) : 0;
    emit listenerCountChanged();
    auto pings = stats ? std::move(stats->pings) : std::vector<RuntimePing>();
    // The form of std::equal with both end iterators also compares the lengths, so a receiver that
    // joined or left counts as a change.
    const bool samePings = std::equal(
        pings.begin(), pings.end(), receivers_.begin(), receivers_.end(),
        [](const RuntimePing& a, const RuntimePing& b) { return a.label == b.label && a.rttMs == b.rttMs; });
    if (!samePings) {
        receivers_ = std::move(pings);
        emit receiversChanged();
    }

    auto apps = currentApps_ ? currentApps_() : std::vector<CaptureApp>();
    if (apps != captureApps_) {
        // Copied rather than moved because followRelaunchedApps() still reads apps below.
        captureApps_ = apps;
        emit captureAppsChanged();
    }
    followRelaunchedApps(apps);
    // Comes last, so bindings to the status text, spread and load re-read them once all their
    // inputs are up to date.
    emit derivedChanged();
}

void AudioController::setSyncListenersList(std::vector<SyncDevice> listeners) {
    if (listeners == syncListeners_) return;
    syncListeners_ = std::move(listeners);
    emit syncListenersChanged();
}

void AudioController::captureHealthChanged(const CaptureHealthAction& action) {
    // Only the state shown to the views changes here; the engine is not called. An unavailable
    // capture stays so until a later report says otherwise.
    switch (action.kind) {
    case CaptureHealthAction::Kind::restart:
        captureHealth_ = CaptureHealth::recovering;
        break;
    case CaptureHealthAction::Kind::recovered:
        captureHealth_ = CaptureHealth::healthy;
        break;
    case CaptureHealthAction::Kind::gaveUp:
        captureHealth_ = CaptureHealth::unavailable;
        break;
    }
    emit captureHealthStateChanged();
}

// ---- running the engine ----

void AudioController::showStartResult(const std::optional<std::string>& failure) {
    // Assigned on success too, so an absent failure clears the message of an earlier start. The
    // refresh must follow, because statusText() depends on errorMessage_ but its property notifies
    // through derivedChanged.
    errorMessage_ = failure;
    emit errorMessageChanged();
    refresh();
}

void AudioController::start(std::function<void()> afterStarting) {
    // Turns null when the controller is destroyed, so a completion that arrives later does nothing
    // instead of touching a dead object. The other callbacks given to the engine use the same
    // guard.
    QPointer<AudioController> self(this);
    engine_.start(options_, false, std::move(afterStarting),
                  [self](const std::optional<std::string>& failure) {
                      if (self) self->showStartResult(failure);
                  });
}

void AudioController::restartIfRunning() {
    if (!engine_.isRunning()) return; // the options take effect at the next start
    QPointer<AudioController> self(this);
    // Passes true where start() passes false, and an empty function in place of an afterStarting
    // step.
    engine_.start(options_, true, {}, [self](const std::optional<std::string>& failure) {
        if (self) self->showStartResult(failure);
    });
}

void AudioController::toggleRun() {
    // Asks the engine rather than isRunning_, which is only as fresh as the last refresh().
    if (!engine_.isRunning()) {
        start();
        return;
    }
    QPointer<AudioController> self(this);
    engine_.stop([self] {
        if (self) self->refresh();
    });
}

// ---- microphone, sound, tests ----

void AudioController::toggleMic() {
    // Live means enabled in the options and not muted. Switching off only mutes, so enablePhoneMic
    // stays true and switching on again needs no restart. With the option still false, the first
    // press unmutes, sets it and restarts a running engine.
    if (isMicLive()) {
        engine_.setMicMuted(true);
    } else {
        engine_.setMicMuted(false);
        if (!options_.enablePhoneMic) {
            options_.enablePhoneMic = true;
            announceOptions();
            restartIfRunning();
        }
    }
    // Has to come before the log line, because isMicLive() reads the cached isMicMuted_ and not
    // the engine.
    refresh();
    AppLog::info("mic live -> " + text(isMicLive()));
}

void AudioController::toggleSound() {
    engine_.setOutputMuted(!engine_.outputMuted());
    refresh();
    AppLog::info("sound muted -> " + text(isSoundMuted_));
}

void AudioController::toggleMicTest() {
    if (engine_.isMicMonitorRunning())
        engine_.stopMicMonitor();
    else
        engine_.startMicMonitor();
    refresh();
}

void AudioController::playTestTone() {
    engine_.playTestTone();
}

void AudioController::setMicGainPercent(double percent) {
    micGainPercent_ = percent;
    emit micGainPercentChanged();
    // The engine takes a factor, so 150 percent becomes 1.5. The gain is part of neither options_
    // nor the preferences, so this call is the one place where the class hands it over.
    engine_.setMicGain(float(percent / 100));
}

void AudioController::setOutputGainPercent(double percent) {
    outputGainPercent_ = percent;
    emit outputGainPercentChanged();
    engine_.setOutputGain(float(percent / 100));
}

// ---- capture selection ----

void AudioController::setCapture(const CaptureApp& app, bool isCaptured) {
    // Adding a chosen app again or removing an absent one leaves the set as it was, but the
    // selection is still applied and a running engine restarted.
    if (isCaptured)
        capturedAppIDs_.insert(app.id);
    else
        capturedAppIDs_.erase(app.id);
    emit capturedAppIDsChanged();
    applyCaptureSelection();
}

void AudioController::setCapture(const QString& appID, bool isCaptured) {
    // Filling in the id is enough, because the other overload reads nothing else of the app.
    CaptureApp app;
    app.id = appID.toStdString();
    setCapture(app, isCaptured);
}

void AudioController::captureWholeMachine() {
    capturedAppIDs_.clear();
    emit capturedAppIDsChanged();
    applyCaptureSelection();
}

void AudioController::applyCaptureSelection() {
    // The same choice goes into the options in two forms: the objects of the apps in the current
    // list, and the identities themselves. When no chosen app yields an object the source becomes
    // the whole machine, while the identities stay selected.
    auto objects = CaptureAppCatalog::objectIDs(capturedAppIDs_, captureApps_);
    options_.captureSource =
        objects.empty() ? CaptureSource::wholeMachine() : CaptureSource::apps(std::move(objects));
    // The set is ordered: the identities go in ascending order.
    options_.videoAppBundleIDs.assign(capturedAppIDs_.begin(), capturedAppIDs_.end());
    announceOptions();
    restartIfRunning();
}

void AudioController::followRelaunchedApps(const std::vector<CaptureApp>& fresh) {
    // A whole-machine source has no objects of single apps to follow, even if identities are
    // selected.
    if (options_.captureSource.kind != CaptureSource::Kind::apps) return;
    auto objects = CaptureAppCatalog::objectIDs(capturedAppIDs_, fresh);
    if (objects.empty()) return; // none of them runs: keep the old objects
    // Compared as sets, so the order and repeats do not matter: 7, 9 and 9, 7 are the same target
    // and cause no retarget.
    const std::set<uint32_t> now(objects.begin(), objects.end());
    const auto& current = options_.captureSource.processes;
    if (now == std::set<uint32_t>(current.begin(), current.end())) return;
    // Stored as well as sent, so that a later restart uses the new objects too. It takes a copy
    // because the vector is moved into the live retarget below, which avoids a restart.
    options_.captureSource = CaptureSource::apps(objects);
    announceOptions();
    engine_.retarget(std::move(objects));
}

// ---- settings ----

void AudioController::setFlag(std::string_view key, bool Runtime::Options::*field, bool value,
                              bool skipUnchanged, const std::function<void()>& act) {
    // Setters that pass false here send an equal value to the engine again; those that restart
    // pass true, so choosing the same value twice does not restart it.
    if (skipUnchanged && options_.*field == value) return;
    preferences_.set(key, value);
    options_.*field = value;
    // Runs after the field is set because a restart inside act reads options_.
    act();
    announceOptions();
}

bool AudioController::setHostLabel(const std::string& typed) {
    std::string label = trimBlanks(typed);
    // Lowercased before the check and the comparison, so "Studio " matches a stored "studio" and
    // causes no restart. Taking an unsigned char matters because std::tolower is undefined for
    // negative values, which a plain char can hold.
    std::transform(label.begin(), label.end(), label.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // Refused before anything is written, so the previous label stays in both the preferences and
    // the options.
    if (!MDNSHostAlias::isValidLabel(label)) return false;
    if (options_.hostLabel == label) return true;
    preferences_.set(Preferences::hostLabel, label);
    options_.hostLabel = label;
    announceOptions();
    AppLog::info("address -> " + label + ".local");
    restartIfRunning();
    return true;
}

void AudioController::setOpenAccess(bool on) {
    setFlag(Preferences::openAccess, &Runtime::Options::openAccess, on, false, [&] {
        engine_.setOpenAccess(on);
        AppLog::info("open access -> " + text(on));
    });
}

void AudioController::setVideoQuality(const VideoQuality& quality) {
    // Only the height goes to the preferences, while options_ and the engine get the whole
    // quality. The change is live and needs no restart.
    preferences_.set(Preferences::videoQuality.key, int64_t(quality.maxHeight));
    options_.videoQuality = quality;
    engine_.setVideoQuality(quality);
    AppLog::info("video quality -> " + quality.label());
    announceOptions();
}

void AudioController::chooseVideoPreset(const VideoQuality& quality) {
    // With the per-device maximum already off, the live change is enough.
    if (!options_.videoPerDevice) {
        setVideoQuality(quality);
        return;
    }
    // Both first, then one restart: a restart between them would run with the old size.
    preferences_.set(Preferences::videoQuality.key, int64_t(quality.maxHeight));
    options_.videoQuality = quality;
    preferences_.set(Preferences::videoPerDevice, false);
    options_.videoPerDevice = false;
    AppLog::info("video quality -> " + quality.label());
    AppLog::info("video: each device's maximum -> false");
    restartIfRunning();
    announceOptions();
}

void AudioController::chooseVideoPreset(int maxHeight) {
    // A height that matches no preset is ignored: nothing is stored and nothing is announced.
    if (const auto preset = VideoQuality::fromRawValue(maxHeight)) chooseVideoPreset(*preset);
}

void AudioController::setTVScreen(bool on) {
    setFlag(Preferences::tvScreen, &Runtime::Options::tvScreen, on, true, [&] { restartIfRunning(); });
}

void AudioController::setHEVCVideo(bool on) {
    setFlag(Preferences::hevcVideo, &Runtime::Options::hevcVideo, on, true, [&] { restartIfRunning(); });
}

void AudioController::setVideoPerDevice(bool on) {
    setFlag(Preferences::videoPerDevice, &Runtime::Options::videoPerDevice, on, true, [&] {
        AppLog::info("video: each device's maximum -> " + text(on));
        restartIfRunning();
    });
}

void AudioController::setLowDataMode(bool on) {
    setFlag(Preferences::lowDataMode, &Runtime::Options::lowDataMode, on, true, [&] {
        engine_.setLowDataMode(on);
        AppLog::info("low data mode -> " + text(on));
    });
}

void AudioController::setSyncEnabled(bool on) {
    setFlag(Preferences::syncEnabled, &Runtime::Options::syncEnabled, on, false, [&] {
        // Changed live. The switch also decides what statusText() counts, the sync listeners when
        // on and the listener count when off.
        engine_.setSync(on);
        AppLog::info("synced playback -> " + text(on));
    });
}

void AudioController::setSyncDelay(int ms) {
    preferences_.set(Preferences::syncDelayMs, int64_t(ms));
    options_.syncDelayMs = ms;
    engine_.setSyncDelay(ms);
    // syncSpreadMs() measures against this delay, so the derived values must be announced along
    // with the option.
    announceOptions();
}

void AudioController::setSyncCodec(const std::string& codec) {
    preferences_.set(Preferences::syncCodec, codec);
    options_.syncCodec = codec;
    engine_.setSyncCodec(codec);
    announceOptions();
}

void AudioController::toggleSyncTest() {
    // The flag lives only here: refresh() does not read it back from the engine, so whatever ends
    // the test has to clear it, as runAutoSync() does.
    isSyncTesting_ = !isSyncTesting_;
    emit isSyncTestingChanged();
    engine_.setSyncTest(isSyncTesting_);
}

void AudioController::tightenSync() {
    engine_.syncTighten();
    AppLog::info("synced playback: tighten");
}

void AudioController::setSyncLatency(double ms, const std::string& listenerID) {
    engine_.setSyncLatency(ms, listenerID);
    // Read back at once so the views need not wait for the next refresh. The spread depends on
    // latencyMs, hence the derived signal even if the list is equal.
    setSyncListenersList(engine_.syncListeners());
    emit derivedChanged();
}

// ---- auto-sync ----

void AudioController::setAutoSync(AutoSync state) {
    autoSync_ = std::move(state);
    emit autoSyncChanged();
}

void AudioController::runAutoSync() {
    // One run at a time. A finished or failed run does not block a new one.
    if (autoSync_.kind == AutoSync::Kind::running) return;
    // A sync test still on is ended first, and its flag cleared, so that it does not go on during
    // the calibration.
    if (isSyncTesting_) {
        isSyncTesting_ = false;
        emit isSyncTestingChanged();
        engine_.setSyncTest(false);
    }
    // Must be set before calibrateSync(), since the progress callback is ignored unless the state
    // is already running.
    setAutoSync({AutoSync::Kind::running, "Starting…", {}});
    AppLog::info("synced playback: auto-sync");
    QPointer<AudioController> self(this);
    engine_.calibrateSync(
        [self](const std::string& progress) {
            // Keeps a progress text that arrives after the result from turning a finished or
            // failed run back into a running one.
            if (self && self->autoSync_.kind == AutoSync::Kind::running)
                self->setAutoSync({AutoSync::Kind::running, progress, {}});
        },
        [self](const ModelEngine::AutoSyncResult& result) {
            if (!self) return;
            // The result holds either measurements or a failure text. An empty list of
            // measurements still counts as finished.
            if (const auto* measurements = std::get_if<std::vector<SyncMeasurement>>(&result))
                self->setAutoSync({AutoSync::Kind::finished, {}, *measurements});
            else
                self->setAutoSync({AutoSync::Kind::failed, std::get<std::string>(result), {}});
            self->setSyncListenersList(self->engine_.syncListeners());
            emit self->derivedChanged();
        });
}

// ---- derived values ----

std::string AudioController::statusText() const {
    // A failure takes precedence over everything, then the stopped state. Otherwise the mode and a
    // count are joined: sync on with three sync listeners gives "Broadcast · 3 devices in sync",
    // sync off with one listener gives "Communicator · 1 device listening".
    if (errorMessage_) return *errorMessage_;
    if (!isRunning_) return "Stopped";
    const bool broadcast = options_.syncEnabled;
    const std::string mode = broadcast ? "Broadcast" : "Communicator";
    // The clamp matters because a negative int cast to size_t would become a huge count.
    const size_t count = broadcast ? syncListeners_.size() : size_t(std::max(listenerCount_, 0));
    std::string phrase;
    if (count == 0)
        phrase = "ready to pair";
    else if (count == 1)
        phrase = broadcast ? "1 device" : "1 device listening";
    else
        phrase = std::to_string(count) + (broadcast ? " devices in sync" : " devices listening");
    return mode + " \u00b7 " + phrase;
}

std::optional<double> AudioController::syncSpreadMs() const {
    std::optional<double> spread;
    for (const auto& listener : syncListeners_) {
        if (!listener.heardBehindMs) continue;
        // Distance between where a listener is heard and where it should be, the common delay plus
        // its own latency. With a delay of 500, one heard 530 behind with latency 20 is off by 10,
        // one heard 495 behind with latency 0 is off by 5, and the result is the larger, 10.
        // Listeners without a reading are skipped; if none has one, the result is absent rather
        // than 0.
        const double off = std::fabs(*listener.heardBehindMs - options_.syncDelayMs - listener.latencyMs);
        spread = std::max(spread.value_or(0.0), off);
    }
    return spread;
}

double AudioController::syncLoadMbps() const {
    double load = 0;
    // Integer division drops the fraction: a bit rate of 2,500,000 counts as 2 and one below
    // 1,000,000 as 0.
    const double video = double(int64_t(options_.videoQuality.bitRate) / 1'000'000);
    for (const auto& listener : syncListeners_) {
        // Each codec other than "aac" counts 1.6. Two aac listeners, one of them with video at 4,
        // give 0.2 + 0.2 + 4 = 4.4.
        load += listener.codec == "aac" ? 0.2 : 1.6;
        if (listener.video) load += video;
    }
    return load;
}

// ---- view values ----

QString AudioController::qErrorMessage() const {
    return errorMessage_ ? QString::fromStdString(*errorMessage_) : QString();
}

QVariantList AudioController::qReceivers() const {
    QVariantList list;
    // A receiver without a measured time keeps its rttMs key with an empty QVariant, so a view can
    // tell it from a time of 0.
    for (const auto& ping : receivers_)
        list.push_back(QVariantMap{{"label", QString::fromStdString(ping.label)},
                                   {"rttMs", ping.rttMs ? QVariant(*ping.rttMs) : QVariant()}});
    return list;
}

QStringList AudioController::qCapturedAppIDs() const {
    QStringList list;
    // The set iterates in ascending order, so the list does not depend on the order in which apps
    // were chosen.
    for (const auto& id : capturedAppIDs_)
        list.push_back(QString::fromStdString(id));
    return list;
}

QString AudioController::qHostStatus() const {
    return hostStatus_ ? QString::fromStdString(toString(*hostStatus_)) : QString();
}

QString AudioController::qIPAddress() const {
    return ipAddress_ ? QString::fromStdString(*ipAddress_) : QString();
}

QVariantList AudioController::qSyncListeners() const {
    QVariantList list;
    // The keys are plain strings that the compiler does not check against their readers, so
    // renaming one has to be done on both sides.
    for (const auto& listener : syncListeners_)
        list.push_back(QVariantMap{
            {"id", QString::fromStdString(listener.id)},
            {"name", QString::fromStdString(listener.name)},
            {"latencyMs", listener.latencyMs},
            {"heardBehindMs", optionalValue(listener.heardBehindMs)},
            {"codec", QString::fromStdString(listener.codec)},
            {"video", listener.video},
            {"errorMs", optionalValue(listener.errorMs)},
            {"outputLatencyMs", optionalValue(listener.outputLatencyMs)},
            {"clockRttMs", optionalValue(listener.clockRttMs)},
            {"appliedLatencyMs", optionalValue(listener.appliedLatencyMs)},
            {"soundRunning", listener.soundRunning},
        });
    return list;
}

QVariantList AudioController::qAutoSyncResults() const {
    QVariantList list;
    // Gives an empty list in the idle, running and failed states, which carry no measurements.
    for (const auto& measurement : autoSync_.measurements)
        list.push_back(QVariantMap{{"name", QString::fromStdString(measurement.name)},
                                   {"latenessMs", optionalValue(measurement.latenessMs)},
                                   {"blipsHeard", measurement.blipsHeard},
                                   {"blipsPlayed", measurement.blipsPlayed}});
    return list;
}

QVariant AudioController::qSyncSpreadMs() const {
    const auto spread = syncSpreadMs();
    return spread ? QVariant(*spread) : QVariant();
}

} // namespace loftsound
