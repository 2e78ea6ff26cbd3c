#pragma once

#include "LoftsoundCore/Sync/SyncCalibration.h"
#include "LoftsoundCore/Sync/SyncHub.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loftsound::test {

// The server side of a calibration on a real sync hub: listeners join the hub, the test switch and
// latency command go to it, log lines and test switches are kept for the tests to read.
class SimulatedServer : public SyncCalibrationServer {
public:
    SyncHub hub;
    std::vector<std::string> lines;
    std::vector<bool> testSwitches;

    std::vector<SyncHub::Listener> syncListeners() override { return hub.snapshot(); }
    double syncDelayMs() override { return double(hub.delayMs()); }
    void setSyncTest(bool on, std::optional<std::map<std::string, int>> slotByDevice) override;
    void setSyncLatency(double ms, const std::string& listenerID) override;
    void log(const std::string& line) override { lines.push_back(line); }
};

// A room on a clock of its own with simulated pages in it. Each page reads its "sync-test" message
// from the hub as the real page would and, while the blips are on, sounds the blip of host second s
// when s mod "slots" is its slot (every second without "slots", none with slot -1), at
// delay + 1000 s + its current latency + its own error. The room
// microphone hears every blip through a reverb tail, under noise at the given signal-to-noise ratio,
// in buffers of 480 samples whose anchors carry the host time. Sleeping moves the clock at once.
class SimulatedRoom : public SyncCalibrationRoom {
public:
    struct Page {
        std::string listenerID;
        std::string deviceID;
        std::string name;
        double errorMs = 0; // how much later than asked the page really sounds
    };

    struct Options {
        double startMs = 7'000'345.6;
        double snrDb = 10;
        double level = 0.25;  // the direct blip's peak at the microphone
        double reverb = 0.35; // the tail's level against the direct path
        double rt60Ms = 300;
        unsigned seed = 1;
        double firstSoundMs = 0; // how long after its start the microphone hears the room
    };

    SimulatedRoom(SimulatedServer& server, Options options);
    explicit SimulatedRoom(SimulatedServer& server) : SimulatedRoom(server, Options{}) {}

    // Joins the page's listener to the hub and puts the page in the room.
    void join(const Page& page);
    // The page leaves the room and the hub.
    void leave(const std::string& listenerID);

    // Runs whenever the calibration waits (with the wait's start and end), before the clock moves.
    std::function<void(double fromMs, double toMs)> onSleep;
    // Throws from microphone() while set.
    std::optional<RoomMicrophone::Failure> microphoneFailure;
    bool access = true;

    const Options& options() const { return options_; }
    double nowMs() override { return now_; }
    bool sleepUntil(double macMs, const std::stop_token& stop) override;
    bool microphoneAccess() override { return access; }
    std::unique_ptr<SyncRoomRecorder> microphone() override;

    // What the microphone would have heard between two host times.
    RoomMicrophone::Recording record(double fromMs, double untilMs);

    // Random errors between ±5 and ±80 ms for `count` pages named "Device 00" and on.
    static std::vector<Page> pages(int count, unsigned seed);

private:
    SimulatedServer& server_;
    Options options_;
    double now_;
    std::map<std::string, Page> pages_;
    std::vector<float> blip_; // the blip as the room returns it: direct path and tail
    uint64_t recordings_ = 0;
};

} // namespace loftsound::test
