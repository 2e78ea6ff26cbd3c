/*
 * Stands in for the engine in model tests, without audio or network. Tests set the public fields
 * that the queries return, and read back either changed fields or the text lines that commands
 * append to the call log. Starting and stopping only queue their completions; the running state
 * changes when the test releases them. Nothing is locked, so one thread has to do all the work.
 */
#pragma once

#include "LoftsoundMacKit/Models/ModelEngine.h"

#include <QCoreApplication>

#include <string>
#include <vector>

namespace loftsound::test {

// The Qt application that queued calls need; made once per test process.
inline QCoreApplication& qtApp() {
    // Static because QCoreApplication keeps references to argc and argv for as long as it lives.
    // An existing instance is reused, as Qt allows only one at a time.
    static int argc = 1;
    static char name[] = "models-tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *app;
}

// An engine that records what the models ask of it. Starts and stops wait until the test lets them
// finish (`finishStarts`, `finishStops`), as the runner's completions arrive later on the main thread.
class FakeEngine final : public ModelEngine {
public:
    bool running = false;
    bool mic = false, output = false, monitor = false;
    std::optional<MDNSHostAlias::Status> alias;
    std::optional<std::string> ip;
    bool addresses = false;
    std::string host = "loftsound.local";
    bool identity = false;
    std::vector<SyncDevice> sync;
    std::optional<RuntimeStats> figures;
    // A fixed expiry, so tests can compare exact times without reading the clock.
    PairingStore::Code code{"123456", PairingStore::TimePoint(std::chrono::seconds(1'800'000'000))};
    std::string token = "tok1";
    bool open = false;
    float micGain = 1, outputGain = 1;
    int statsReads = 0;

    std::vector<std::string> calls;
    std::vector<Runtime::Options> started; // the options of every start and restart, in order
    std::vector<Completion> pendingStarts;
    std::vector<std::function<void()>> pendingStops;
    // Both callbacks are empty until calibrateSync stores them; the test then calls them to play
    // out a calibration.
    std::function<void(const std::string&)> progress;
    std::function<void(const AutoSyncResult&)> done;

    // Releases every queued start with the same result. A failure leaves the running state as it
    // was, so a failed restart of a running engine still reads as running. Without a failure the
    // state becomes true even if nothing was queued.
    void finishStarts(const std::optional<std::string>& failure = std::nullopt) {
        // The queue is emptied before any completion runs, so one that calls start() again queues
        // for the next release and does not disturb this loop.
        auto pending = std::move(pendingStarts);
        pendingStarts.clear();
        if (!failure) running = true;
        for (auto& completion : pending)
            completion(failure);
    }
    void finishStops() {
        auto pending = std::move(pendingStops);
        pendingStops.clear();
        // Set before the completions, so a model that asks isRunning() from inside one already
        // sees the engine stopped.
        running = false;
        for (auto& completion : pending)
            completion();
    }
    // Compares whole entries, arguments included: "setSync(true)" does not match "setSync(false)"
    // or "setSyncTest(true)".
    size_t count(const std::string& call) const {
        return size_t(std::count(calls.begin(), calls.end(), call));
    }

    bool isRunning() const override { return running; }
    bool micMuted() const override { return mic; }
    bool outputMuted() const override { return output; }
    bool isMicMonitorRunning() const override { return monitor; }
    std::optional<MDNSHostAlias::Status> hostStatus() const override { return alias; }
    std::optional<std::string> currentIP() const override { return ip; }
    bool hasAddresses() const override { return addresses; }
    std::string preferredHost() const override { return host; }
    bool hasIdentity() const override { return identity; }
    std::string linkPortSuffix(bool tls) const override { return tls ? ":7789" : ":7788"; }
    std::vector<SyncDevice> syncListeners() const override { return sync; }
    std::optional<RuntimeStats> stats() override {
        // Counted even when there are no figures to return, so tests can tell how often a model
        // polls.
        ++statsReads;
        return figures;
    }

    // The mute, gain and monitor setters leave no entry in the call log; tests check the fields.
    void setMicMuted(bool muted) override { mic = muted; }
    void setOutputMuted(bool muted) override { output = muted; }
    void setMicGain(float gain) override { micGain = gain; }
    void setOutputGain(float gain) override { outputGain = gain; }
    void startMicMonitor() override { monitor = true; }
    void stopMicMonitor() override { monitor = false; }
    void playTestTone() override { calls.push_back("playTestTone"); }
    void setSync(bool on) override { calls.push_back(std::string("setSync(") + (on ? "true)" : "false)")); }
    void setSyncDelay(int ms) override { calls.push_back("setSyncDelay(" + std::to_string(ms) + ")"); }
    void setSyncCodec(const std::string& codec) override { calls.push_back("setSyncCodec(" + codec + ")"); }
    void syncTighten() override { calls.push_back("syncTighten"); }
    // The log holds the id but not the delay, which lands in the matching listener. An unknown id
    // is still logged and changes no listener.
    void setSyncLatency(double ms, const std::string& id) override {
        calls.push_back("setSyncLatency(" + id + ")");
        for (auto& listener : sync)
            if (listener.id == id) listener.latencyMs = ms;
    }
    void setSyncTest(bool on) override {
        calls.push_back(std::string("setSyncTest(") + (on ? "true)" : "false)"));
    }
    void setLowDataMode(bool on) override {
        calls.push_back(std::string("setLowDataMode(") + (on ? "true)" : "false)"));
    }
    void setVideoQuality(const VideoQuality& quality) override {
        // Only the height is logged, so a quality with maxHeight 720 gives "setVideoQuality(720)".
        calls.push_back("setVideoQuality(" + std::to_string(quality.maxHeight) + ")");
    }
    void calibrateSync(std::function<void(const std::string&)> p,
                       std::function<void(const AutoSyncResult&)> d) override {
        calls.push_back("calibrateSync");
        progress = std::move(p);
        done = std::move(d);
    }

    PairingStore::Code currentCode() override { return code; }
    PairingStore::Code renewCode() override {
        // Counts from the old expiry, not from the present: the first renewal gives 1'800'000'600
        // and the second 1'800'001'200, both with the same code text.
        code = {"654321", code.expiresAt + std::chrono::seconds(600)};
        token = "tok-renewed";
        return code;
    }
    std::string currentLinkToken() override { return token; }
    bool openAccess() const override { return open; }
    void setOpenAccess(bool on) override {
        open = on;
        calls.push_back(std::string("setOpenAccess(") + (on ? "true)" : "false)"));
    }

    // The unnamed callback is dropped and never called. The options are kept in the same order as
    // the "start" and "restart" entries in the log.
    void start(const Runtime::Options& options, bool restarting, std::function<void()>,
               Completion completion) override {
        calls.push_back(restarting ? "restart" : "start");
        started.push_back(options);
        pendingStarts.push_back(std::move(completion));
    }
    void stop(std::function<void()> completion) override {
        calls.push_back("stop");
        pendingStops.push_back(std::move(completion));
    }
    // Processes 4 and 9 are logged as "retarget(4,9)", and an empty list as "retarget()". The
    // order is kept as given, so a test's expected text depends on it.
    void retarget(std::vector<uint32_t> processes) override {
        std::string text = "retarget(";
        for (size_t i = 0; i < processes.size(); ++i)
            text += (i ? "," : "") + std::to_string(processes[i]);
        calls.push_back(text + ")");
    }
};

} // namespace loftsound::test
