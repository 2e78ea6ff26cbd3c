#pragma once

#include "LoftsoundCore/Sync/RoomMicrophone.h"
#include "LoftsoundCore/Sync/SyncHub.h"
#include "LoftsoundCore/Sync/SyncMeasurement.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace loftsound {

// Why a calibration ended without measurements (besides the microphone's own failures).
class SyncCalibrationError : public std::runtime_error {
public:
    enum class Kind { noListeners, cancelled, busy };
    explicit SyncCalibrationError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// One listening pass: the devices that sound blips, in slot order, the shared delay and the first
// host second whose blip is measured. The blip of second s is sounded by the page whose slot is
// s mod `slots`, where `slots` is the size of the slot map the pages were given; seconds whose slot
// has no device any more are not measured, so every device in the plan has exactly four.
struct SyncListeningPlan {
    struct Device {
        std::string deviceID;
        std::string name;
        double latencyMs = 0; // the latency the device plays with during the pass
        int slot = 0;
    };

    std::vector<Device> devices;
    double delayMs = 0;
    int64_t firstSecond = 0;
    int slots = 0;

    static constexpr int blipsPerDevice = 4;
    static constexpr double searchBeforeMs = 450; // a window starts this long before the expected time
    static constexpr double windowSeconds = 0.95;

    // The stretch searched for one blip, in host ms.
    struct Window {
        double fromMs = 0;
        double untilMs = 0;
    };

    // The device whose slot sounds second s; null when that slot has no device in the plan.
    const Device* deviceFor(int64_t second) const;
    // The seconds measured, in order (only those with a device).
    std::vector<int64_t> seconds() const;
    // When the blip of second s is expected at the microphone (host ms): the shared time line
    // moved by the latency its device plays with. Its search window is placed around it.
    double expectedMs(int64_t second) const;
    // Where the blip of second s belongs on the shared time line (host ms), whatever latency its
    // device plays with: a device is in step when its blips are heard here. Latenesses are
    // measured against it, so they hold the device's latency as well as its own error, and the
    // latency less the lateness puts the device in step from any latency it started with.
    double inStepMs(int64_t second) const;
    double listenFromMs() const;
    double listenUntilMs() const;
    // Where the blip of second s is searched: from searchBeforeMs before its expected time for
    // windowSeconds, but never into another blip the pages sound meanwhile (any second whose slot
    // has a device, inside the pass or around it): each one expected earlier moves the start, and
    // each one expected later the end, to halfway between the earlier blip's end and the later
    // one's start. Devices whose latencies lie far apart both ways put their blips close together,
    // and the stronger of two blips in one window is not always this second's.
    Window window(int64_t second) const;

    // One measurement per plan device, in plan order.
    std::vector<SyncMeasurement> measure(const RoomMicrophone::Recording& recording) const;
    // The mean of the latenesses within 3 ms of the median (the upper middle one for an even
    // count); none when fewer than two agree.
    static std::optional<double> agreed(std::vector<double> latenesses);
};

// What the calibration needs of the server: the synced listeners, the delay, the test blips with
// their slot map, the latency command and the server log. The server implements it; tests use a
// real hub behind a small fake.
class SyncCalibrationServer {
public:
    virtual ~SyncCalibrationServer() = default;
    // The hub's listeners sorted by name (stable), as its snapshot gives them.
    virtual std::vector<SyncHub::Listener> syncListeners() = 0;
    virtual double syncDelayMs() = 0;
    // Test blips on with a slot map (each page told "slots" and its "slot"), or off (no map).
    virtual void setSyncTest(bool on, std::optional<std::map<std::string, int>> slotByDevice) = 0;
    // Rounds and limits the value, stores it for the listener's device and tells its pages.
    virtual void setSyncLatency(double ms, const std::string& listenerID) = 0;
    virtual void log(const std::string& line) = 0;
};

// A microphone for one listening pass.
class SyncRoomRecorder {
public:
    virtual ~SyncRoomRecorder() = default;
    virtual void start() = 0; // throws RoomMicrophone::Failure
    virtual void stop() = 0;
    virtual RoomMicrophone::Recording recording() = 0;
    // Up to which host time the recording holds the room so far; none before its first buffer.
    virtual std::optional<double> recordedUntilMs() { return recording().endMs(); }
};

// The room the calibration listens to: the host clock, waiting on it, microphone access and a
// microphone per pass. The real one is the host clock and the computer's microphone; the tests'
// one is a simulated room on a clock of its own.
class SyncCalibrationRoom {
public:
    virtual ~SyncCalibrationRoom() = default;
    virtual double nowMs() = 0;
    // Waits until the host time `macMs` (at once when it has passed); false when `stop` was asked
    // for first.
    virtual bool sleepUntil(double macMs, const std::stop_token& stop) = 0;
    virtual bool microphoneAccess() { return true; }
    // Throws RoomMicrophone::Failure when there is no usable microphone.
    virtual std::unique_ptr<SyncRoomRecorder> microphone() = 0;
};

// The computer itself: the host clock, sleeping on a monotonic clock, the room microphone on the
// process-wide hardware layer.
class HostCalibrationRoom : public SyncCalibrationRoom {
public:
    explicit HostCalibrationRoom(HAL& hal = HAL::shared()) : hal_(hal) {}
    double nowMs() override;
    bool sleepUntil(double macMs, const std::stop_token& stop) override;
    std::unique_ptr<SyncRoomRecorder> microphone() override;

private:
    HAL& hal_;
};

// Auto-sync: gives every playing device a slot, switches the test blips on, listens long enough to
// hear four blips of each, and moves each device's latency by how late its blips were heard; when a
// device was not heard or was off by more than 1 ms, it waits six seconds and checks once more.
// Test blips are off again on every way out, errors and cancellation included.
//
// A blip's lateness is how far from the shared time line it was heard, not from where the device's
// latency put it: the stored latency already holds every earlier correction (it persists across
// runs), so measuring against it would take the device's own error off once more at every run.
// Each pass reads the latencies afresh, so a second pass, or a second run, only corrects what is
// left over, and a device that is in step stays where it is.
class SyncCalibration {
public:
    using Progress = std::function<void(const std::string&)>;

    static constexpr double toleranceMs = 1;
    static constexpr double settleMs = 6000; // for the pages to apply new latencies
    static constexpr int maxPasses = 2;
    // How long a pass waits at most for the microphone's first sound before it plans its blips.
    static constexpr double firstSoundMs = 3000;

    SyncCalibration(SyncCalibrationServer& server, SyncCalibrationRoom& room)
        : server_(server), room_(room) {}

    // Runs on the caller's thread (never the server's queue or an audio thread). Returns the last
    // pass's measurements in slot order; throws RoomMicrophone::Failure or SyncCalibrationError
    // (cancelled when `stop` is asked for).
    std::vector<SyncMeasurement> run(const Progress& progress, const std::stop_token& stop = {});

    // The devices that play synced sound now: listeners by name whose sound runs and that have a
    // device id, the first listener of each device only.
    std::vector<SyncListeningPlan::Device> syncDevices();
    // One listening pass over `devices` (in slot order, `slots` the first map's size).
    std::vector<SyncMeasurement> listen(const std::vector<SyncListeningPlan::Device>& devices, int slots,
                                        const std::stop_token& stop);
    // Adds `ms` to the current latency of the device's first listener by name; nothing when it left.
    void correctLatency(const std::string& deviceID, double ms);

private:
    void sleep(double untilMacMs, const std::stop_token& stop);

    SyncCalibrationServer& server_;
    SyncCalibrationRoom& room_;
};

// One calibration on a thread of its own ("loftsound.autosync"), away from the server's queue and
// the audio threads. Progress texts and the completion run on that thread; the caller moves them
// to its own. The server and room are held until the calibration ends.
//
//     auto task = SyncCalibrationTask::start(server, room, progress,
//         [](std::vector<SyncMeasurement> result, std::exception_ptr error) { ... });
//     task->cancel(); // optional: the calibration ends with SyncCalibrationError::cancelled
class SyncCalibrationTask {
public:
    using Completion = std::function<void(std::vector<SyncMeasurement>, std::exception_ptr)>;

    static std::shared_ptr<SyncCalibrationTask> start(std::shared_ptr<SyncCalibrationServer> server,
                                                      std::shared_ptr<SyncCalibrationRoom> room,
                                                      SyncCalibration::Progress progress,
                                                      Completion completion);
    // Asks the calibration to stop and waits until it has (not from its own callbacks).
    ~SyncCalibrationTask();
    SyncCalibrationTask(const SyncCalibrationTask&) = delete;
    SyncCalibrationTask& operator=(const SyncCalibrationTask&) = delete;

    // Asks the calibration to stop; it ends at its next wait, with the blips off.
    void cancel() { thread_.request_stop(); }

private:
    SyncCalibrationTask() = default;
    std::jthread thread_;
};

} // namespace loftsound
