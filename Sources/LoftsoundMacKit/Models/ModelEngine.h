#pragma once

#include "LoftsoundCore/Presence/MDNSHostAlias.h"
#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/Sync/SyncMeasurement.h"
#include "LoftsoundCore/Video/VideoQuality.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace loftsound {

class RuntimeRunner;

// One synced device as the models show it: the runtime's record, with what the device last
// reported (each optional value absent until the device has reported it).
using SyncDevice = Runtime::SyncListener;

// What the models need of the engine: a narrow facade over the runtime and its runner, so that
// tests drive the models with a fake. Everything is called on the main thread; the completions of
// start, stop and auto-sync arrive on the main thread.
class ModelEngine {
public:
    using Completion = std::function<void(const std::optional<std::string>& failure)>;
    using AutoSyncResult = std::variant<std::vector<SyncMeasurement>, std::string>; // measurements or failure

    virtual ~ModelEngine() = default;

    // State.
    virtual bool isRunning() const = 0;
    virtual bool micMuted() const = 0;
    virtual bool outputMuted() const = 0;
    virtual bool isMicMonitorRunning() const = 0;
    virtual std::optional<MDNSHostAlias::Status> hostStatus() const = 0;
    virtual std::optional<std::string> currentIP() const = 0;
    // Whether the last start found any address (the ".local" name is only worth showing then).
    virtual bool hasAddresses() const = 0;
    virtual std::string preferredHost() const = 0;
    virtual bool hasIdentity() const = 0;
    virtual std::string linkPortSuffix(bool tls) const = 0;
    virtual std::vector<SyncDevice> syncListeners() const = 0;
    // The figures since this facade's previous read (its own statistics window); absent while
    // stopped.
    virtual std::optional<RuntimeStats> stats() = 0;

    // Live controls.
    virtual void setMicMuted(bool muted) = 0;
    virtual void setOutputMuted(bool muted) = 0;
    virtual void setMicGain(float gain) = 0;
    virtual void setOutputGain(float gain) = 0;
    virtual void startMicMonitor() = 0;
    virtual void stopMicMonitor() = 0;
    virtual void playTestTone() = 0;
    virtual void setSync(bool enabled) = 0;
    virtual void setSyncDelay(int ms) = 0;
    virtual void setSyncCodec(const std::string& codec) = 0;
    virtual void syncTighten() = 0;
    virtual void setSyncLatency(double ms, const std::string& listenerID) = 0;
    virtual void setSyncTest(bool testing) = 0;
    virtual void setLowDataMode(bool on) = 0;
    virtual void setVideoQuality(const VideoQuality& quality) = 0;
    // Measures synced playback through this machine's microphone; `progress` and `done` run on the
    // main thread.
    virtual void calibrateSync(std::function<void(const std::string&)> progress,
                               std::function<void(const AutoSyncResult&)> done) = 0;

    // The pairing store.
    virtual PairingStore::Code currentCode() = 0;
    virtual PairingStore::Code renewCode() = 0;
    virtual std::string currentLinkToken() = 0;
    virtual bool openAccess() const = 0;
    virtual void setOpenAccess(bool on) = 0;

    // The runner: queued in order, completions on the main thread.
    virtual void start(const Runtime::Options& options, bool restarting, std::function<void()> afterStarting,
                       Completion completion) = 0;
    virtual void stop(std::function<void()> completion) = 0;
    virtual void retarget(std::vector<uint32_t> processes) = 0;
};

// The facade over the real runtime and the runner that the shell made for it.
class RuntimeEngine final : public ModelEngine {
public:
    RuntimeEngine(Runtime& runtime, RuntimeRunner& runner);

    bool isRunning() const override;
    bool micMuted() const override;
    bool outputMuted() const override;
    bool isMicMonitorRunning() const override;
    std::optional<MDNSHostAlias::Status> hostStatus() const override;
    std::optional<std::string> currentIP() const override;
    bool hasAddresses() const override;
    std::string preferredHost() const override;
    bool hasIdentity() const override;
    std::string linkPortSuffix(bool tls) const override;
    std::vector<SyncDevice> syncListeners() const override;
    std::optional<RuntimeStats> stats() override;

    void setMicMuted(bool muted) override;
    void setOutputMuted(bool muted) override;
    void setMicGain(float gain) override;
    void setOutputGain(float gain) override;
    void startMicMonitor() override;
    void stopMicMonitor() override;
    void playTestTone() override;
    void setSync(bool enabled) override;
    void setSyncDelay(int ms) override;
    void setSyncCodec(const std::string& codec) override;
    void syncTighten() override;
    void setSyncLatency(double ms, const std::string& listenerID) override;
    void setSyncTest(bool testing) override;
    void setLowDataMode(bool on) override;
    void setVideoQuality(const VideoQuality& quality) override;
    void calibrateSync(std::function<void(const std::string&)> progress,
                       std::function<void(const AutoSyncResult&)> done) override;

    PairingStore::Code currentCode() override;
    PairingStore::Code renewCode() override;
    std::string currentLinkToken() override;
    bool openAccess() const override;
    void setOpenAccess(bool on) override;

    void start(const Runtime::Options& options, bool restarting, std::function<void()> afterStarting,
               Completion completion) override;
    void stop(std::function<void()> completion) override;
    void retarget(std::vector<uint32_t> processes) override;

private:
    Runtime& runtime_;
    RuntimeRunner& runner_;
    Runtime::StatsReader statsReader_;
};

// The pairing link: the scheme ("https" with an identity), "://", the current address (else the
// preferred host when the last start found addresses, else no link), the port suffix, then "/"
// with open access or "/?p=" and the link token.
std::optional<std::string> pairingLink(ModelEngine& engine);

} // namespace loftsound
