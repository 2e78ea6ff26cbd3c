/*
 * Offers the audio state and actions twice: C++ callers get accessors in standard types, while QML
 * gets properties and invokables whose q-prefixed readers convert to Qt types. Fields of the
 * options record share optionsChanged and values computed on read share derivedChanged, so code
 * that alters an input must emit the matching signal or bindings go stale. The engine and the
 * preferences are held by reference and not owned, so both must outlive the controller.
 */
#pragma once

#include "LoftsoundCore/Capture/CaptureHealthWatchdog.h"
#include "LoftsoundMacKit/Models/CaptureApp.h"
#include "LoftsoundMacKit/Models/ModelEngine.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace loftsound {

// Declared only, since a reference is all this header needs.
class PreferenceStore;

// The model between the engine and every view: holds the options record that every start and
// restart uses, mirrors the engine's state (pulled by refresh()), turns each user action into the
// preference write, the options change and a live call or a restart, and runs auto-sync. Main
// thread only. Every assignment of a scalar field notifies; the lists notify only when they differ,
// so views do not rebuild them at every refresh.
class AudioController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(QString errorMessage READ qErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(int listenerCount READ listenerCount NOTIFY listenerCountChanged)
    Q_PROPERTY(QVariantList receivers READ qReceivers NOTIFY receiversChanged)
    Q_PROPERTY(bool isMicMuted READ isMicMuted NOTIFY isMicMutedChanged)
    Q_PROPERTY(bool isSoundMuted READ isSoundMuted NOTIFY isSoundMutedChanged)
    Q_PROPERTY(bool isMicTestRunning READ isMicTestRunning NOTIFY isMicTestRunningChanged)
    Q_PROPERTY(QVariantList captureApps READ qCaptureApps NOTIFY captureAppsChanged)
    Q_PROPERTY(QStringList capturedAppIDs READ qCapturedAppIDs NOTIFY capturedAppIDsChanged)
    Q_PROPERTY(QString hostStatus READ qHostStatus NOTIFY hostStatusChanged)
    Q_PROPERTY(QString ipAddress READ qIPAddress NOTIFY ipAddressChanged)
    Q_PROPERTY(QVariantList syncListeners READ qSyncListeners NOTIFY syncListenersChanged)
    Q_PROPERTY(int captureHealth READ qCaptureHealth NOTIFY captureHealthStateChanged)
    Q_PROPERTY(double micGainPercent READ micGainPercent WRITE setMicGainPercent NOTIFY micGainPercentChanged)
    Q_PROPERTY(double outputGainPercent READ outputGainPercent WRITE setOutputGainPercent NOTIFY
                   outputGainPercentChanged)
    Q_PROPERTY(bool isSyncTesting READ isSyncTesting NOTIFY isSyncTestingChanged)
    Q_PROPERTY(int autoSyncState READ qAutoSyncState NOTIFY autoSyncChanged)
    Q_PROPERTY(QString autoSyncText READ qAutoSyncText NOTIFY autoSyncChanged)
    // A finished run's measurements: name, latenessMs (empty when not heard), blipsHeard, blipsPlayed.
    Q_PROPERTY(QVariantList autoSyncResults READ qAutoSyncResults NOTIFY autoSyncChanged)
    // The options record's fields that the views show.
    Q_PROPERTY(bool syncEnabled READ syncEnabled NOTIFY optionsChanged)
    Q_PROPERTY(int syncDelayMs READ syncDelayMs NOTIFY optionsChanged)
    Q_PROPERTY(QString syncCodec READ qSyncCodec NOTIFY optionsChanged)
    Q_PROPERTY(bool openAccess READ openAccess NOTIFY optionsChanged)
    Q_PROPERTY(int videoQuality READ videoQualityHeight NOTIFY optionsChanged)
    Q_PROPERTY(bool tvScreen READ tvScreen NOTIFY optionsChanged)
    Q_PROPERTY(bool hevcVideo READ hevcVideo NOTIFY optionsChanged)
    Q_PROPERTY(bool videoPerDevice READ videoPerDevice NOTIFY optionsChanged)
    Q_PROPERTY(bool lowDataMode READ lowDataMode NOTIFY optionsChanged)
    Q_PROPERTY(QString hostLabel READ qHostLabel NOTIFY optionsChanged)
    Q_PROPERTY(bool enablePhoneMic READ enablePhoneMic NOTIFY optionsChanged)
    Q_PROPERTY(bool capturesWholeMachine READ capturesWholeMachine NOTIFY optionsChanged)
    Q_PROPERTY(bool isMicLive READ isMicLive NOTIFY derivedChanged)
    Q_PROPERTY(QString statusText READ qStatusText NOTIFY derivedChanged)
    Q_PROPERTY(QVariant syncSpreadMs READ qSyncSpreadMs NOTIFY derivedChanged)
    Q_PROPERTY(double syncLoadMbps READ syncLoadMbps NOTIFY derivedChanged)

public:
    // Reaches the views as an int through qCaptureHealth(), so the order matters: healthy is 0,
    // recovering 1, unavailable 2.
    enum class CaptureHealth { healthy, recovering, unavailable };
    Q_ENUM(CaptureHealth)

    struct AutoSync {
        // Sent to the views as a number too: idle 0, running 1, finished 2, failed 3. A new state
        // goes at the end, or the existing numbers shift.
        enum class Kind { idle, running, finished, failed };
        Kind kind = Kind::idle;
        std::string text;                          // running: progress; failed: the failure
        std::vector<SyncMeasurement> measurements; // finished
        bool operator==(const AutoSync&) const = default;
    };

    // Takes the options as restored from the preferences, then refreshes.
    AudioController(ModelEngine& engine, PreferenceStore& preferences, Runtime::Options options,
                    std::function<std::vector<CaptureApp>()> currentApps, QObject* parent = nullptr);

    // A change made directly through this reference shows in the mirrored fields only after the
    // next refresh().
    ModelEngine& engine() { return engine_; }
    const Runtime::Options& options() const { return options_; }
    // The quality of `options` as a preset (the engine's record keeps only its size and rate).
    VideoQuality videoQuality() const;

    // The value of the last refresh(), not a question to the engine; the other mirrored fields
    // behave the same way.
    bool isRunning() const { return isRunning_; }
    // Replaced by the result of each start, so it is absent after a successful one.
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // 0 while the engine is stopped.
    int listenerCount() const { return listenerCount_; }
    const std::vector<RuntimePing>& receivers() const { return receivers_; }
    bool isMicMuted() const { return isMicMuted_; }
    bool isSoundMuted() const { return isSoundMuted_; }
    bool isMicTestRunning() const { return isMicTestRunning_; }
    const std::vector<CaptureApp>& captureApps() const { return captureApps_; }
    // What the user chose, which can include apps that are not in captureApps().
    const std::set<std::string>& capturedAppIDs() const { return capturedAppIDs_; }
    const std::optional<MDNSHostAlias::Status>& hostStatus() const { return hostStatus_; }
    const std::optional<std::string>& ipAddress() const { return ipAddress_; }
    const std::vector<SyncDevice>& syncListeners() const { return syncListeners_; }
    CaptureHealth captureHealth() const { return captureHealth_; }
    double micGainPercent() const { return micGainPercent_; }
    double outputGainPercent() const { return outputGainPercent_; }
    bool isSyncTesting() const { return isSyncTesting_; }
    const AutoSync& autoSync() const { return autoSync_; }

    // Derived on every read.
    bool isMicLive() const { return options_.enablePhoneMic && !isMicMuted_; }
    // Depends on the error, the running state, the options and the listeners, so a change to one
    // of them needs derivedChanged.
    std::string statusText() const;
    std::optional<double> syncSpreadMs() const;
    // An estimate from fixed figures per codec and the chosen video rate, not measured traffic.
    double syncLoadMbps() const;

    // The class has no timer of its own, so a change inside the engine appears here when a caller
    // refreshes.
    Q_INVOKABLE void refresh();
    // Takes a pushed report; refresh() does not update the capture health.
    void captureHealthChanged(const CaptureHealthAction& action);
    // afterStarting goes to the engine with this start only; later restarts do not carry it.
    void start(std::function<void()> afterStarting = {});
    // The result of a start made for the controller (the launch's): as a start's completion.
    void showStartResult(const std::optional<std::string>& failure);
    Q_INVOKABLE void toggleRun();
    // May restart a running engine, when the options did not yet include the phone microphone.
    Q_INVOKABLE void toggleMic();
    Q_INVOKABLE void toggleSound();
    Q_INVOKABLE void toggleMicTest();
    Q_INVOKABLE void playTestTone();
    // 100 stands for a factor of 1. The value is passed on without a range check.
    void setMicGainPercent(double percent);
    void setOutputGainPercent(double percent);
    void setCapture(const CaptureApp& app, bool isCaptured);
    // For callers that have only the identity. One that matches no current app is still
    // remembered.
    Q_INVOKABLE void setCapture(const QString& appID, bool isCaptured);
    // Also forgets the chosen apps, so going back to them means choosing them again.
    Q_INVOKABLE void captureWholeMachine();
    // False only for a label that the ".local" name refuses.
    bool setHostLabel(const std::string& label);
    // QML cannot pass a std::string, so the QString overloads convert and forward.
    Q_INVOKABLE bool setHostLabel(const QString& label) { return setHostLabel(label.toStdString()); }
    // Reaches the engine by a live call, as do low data mode and the sync settings, while the TV
    // screen, HEVC and per-device switches restart it if it runs.
    Q_INVOKABLE void setOpenAccess(bool on);
    // Leaves the per-device switch as it is, unlike chooseVideoPreset().
    void setVideoQuality(const VideoQuality& quality);
    // A preset chosen from the menu: with "each device's maximum" on, that switch goes off and the
    // engine restarts once, with the new size.
    void chooseVideoPreset(const VideoQuality& quality);
    Q_INVOKABLE void chooseVideoPreset(int maxHeight);
    Q_INVOKABLE void setTVScreen(bool on);
    Q_INVOKABLE void setHEVCVideo(bool on);
    Q_INVOKABLE void setVideoPerDevice(bool on);
    Q_INVOKABLE void setLowDataMode(bool on);
    Q_INVOKABLE void setSyncEnabled(bool on);
    // In milliseconds, stored and sent as given.
    Q_INVOKABLE void setSyncDelay(int ms);
    void setSyncCodec(const std::string& codec);
    Q_INVOKABLE void setSyncCodec(const QString& codec) { setSyncCodec(codec.toStdString()); }
    Q_INVOKABLE void toggleSyncTest();
    Q_INVOKABLE void tightenSync();
    void setSyncLatency(double ms, const std::string& listenerID);
    Q_INVOKABLE void setSyncLatency(double ms, const QString& id) { setSyncLatency(ms, id.toStdString()); }
    // Returns at once; progress and outcome arrive through autoSyncChanged. A call during a run
    // does nothing.
    Q_INVOKABLE void runAutoSync();

    // View values.
    bool syncEnabled() const { return options_.syncEnabled; }
    int syncDelayMs() const { return options_.syncDelayMs; }
    QString qSyncCodec() const { return QString::fromStdString(options_.syncCodec); }
    bool openAccess() const { return options_.openAccess; }
    // The stored height even when it is no preset, whereas videoQuality() then gives the default
    // preset.
    int videoQualityHeight() const { return options_.videoQuality.maxHeight; }
    bool tvScreen() const { return options_.tvScreen; }
    bool hevcVideo() const { return options_.hevcVideo; }
    bool videoPerDevice() const { return options_.videoPerDevice; }
    bool lowDataMode() const { return options_.lowDataMode; }
    // An absent label reads as an empty string.
    QString qHostLabel() const { return QString::fromStdString(options_.hostLabel.value_or("")); }
    bool enablePhoneMic() const { return options_.enablePhoneMic; }
    // Also true when apps are chosen but none of them yielded an object, because the source is
    // then the whole machine.
    bool capturesWholeMachine() const { return options_.captureSource.kind != CaptureSource::Kind::apps; }
    QString qErrorMessage() const;
    QVariantList qReceivers() const;
    QVariantList qCaptureApps() const { return CaptureAppCatalog::toVariantList(captureApps_); }
    QStringList qCapturedAppIDs() const;
    QString qHostStatus() const;
    QString qIPAddress() const;
    QVariantList qSyncListeners() const;
    int qCaptureHealth() const { return int(captureHealth_); }
    int qAutoSyncState() const { return int(autoSync_.kind); }
    // Empty when idle or finished.
    QString qAutoSyncText() const { return QString::fromStdString(autoSync_.text); }
    QVariantList qAutoSyncResults() const;
    QString qStatusText() const { return QString::fromStdString(statusText()); }
    QVariant qSyncSpreadMs() const;

signals:
    void isRunningChanged();
    void errorMessageChanged();
    void listenerCountChanged();
    void receiversChanged();
    void isMicMutedChanged();
    void isSoundMutedChanged();
    void isMicTestRunningChanged();
    void captureAppsChanged();
    void capturedAppIDsChanged();
    void hostStatusChanged();
    void ipAddressChanged();
    void syncListenersChanged();
    // Not to be confused with captureHealthChanged(), the method that receives the report and
    // emits this.
    void captureHealthStateChanged();
    void micGainPercentChanged();
    void outputGainPercentChanged();
    void isSyncTestingChanged();
    void autoSyncChanged();
    // Emitted at the end of each refresh() and with each options change, whether or not a derived
    // value differs.
    void derivedChanged();
    // Shared by all options properties, so changing one field makes the bindings to the others
    // read again.
    void optionsChanged();

private:
    // Does nothing when the engine is stopped; the next start picks up the changed options.
    void restartIfRunning();
    void announceOptions();
    void applyCaptureSelection();
    // Needs the freshly read app list and swaps the capture objects only when they differ.
    void followRelaunchedApps(const std::vector<CaptureApp>& fresh);
    void setSyncListenersList(std::vector<SyncDevice> listeners);
    void setAutoSync(AutoSync state);
    // A Bool setter of the table: skipped when unchanged (when `skipUnchanged`), else the preference,
    // the options field, then `act`.
    void setFlag(std::string_view key, bool Runtime::Options::*field, bool value, bool skipUnchanged,
                 const std::function<void()>& act);

    ModelEngine& engine_;
    PreferenceStore& preferences_;
    std::function<std::vector<CaptureApp>()> currentApps_;
    // Changed only through the setters, selection calls and toggleMic(), and announced through
    // announceOptions().
    Runtime::Options options_;

    bool isRunning_ = false;
    std::optional<std::string> errorMessage_;
    int listenerCount_ = 0;
    std::vector<RuntimePing> receivers_;
    bool isMicMuted_ = false;
    bool isSoundMuted_ = false;
    bool isMicTestRunning_ = false;
    std::vector<CaptureApp> captureApps_;
    // Kept apart from the options because identities outlast a process, while the capture source
    // holds objects that change when an app relaunches.
    std::set<std::string> capturedAppIDs_;
    std::optional<MDNSHostAlias::Status> hostStatus_;
    std::optional<std::string> ipAddress_;
    std::vector<SyncDevice> syncListeners_;
    CaptureHealth captureHealth_ = CaptureHealth::healthy;
    // Starts at 100 without asking the engine and lasts only as long as the controller.
    double micGainPercent_ = 100;
    double outputGainPercent_ = 100;
    // Tracks this controller's own requests, not a state read from the engine.
    bool isSyncTesting_ = false;
    AutoSync autoSync_;
};

} // namespace loftsound
