/*
 * Measures how late each device's blips are heard in the room and corrects its latency until all
 * are in step. SyncCalibration::run gives each device a slot, turns the server's test blips on and
 * repeats passes; each pass records the room, and a SyncListeningPlan predicts when every blip
 * should sound, cuts a window around it and averages the lateness per device. Plan times and
 * recording anchors must be on the same host clock. Cancellation travels as an exception out of
 * sleep(), and each level undoes its own step before passing it on. SyncCalibrationTask runs all
 * this on its own thread.
 */
#include "LoftsoundCore/Sync/SyncCalibration.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundCore/Sync/ChirpLocator.h"
#include "LoftsoundCore/Sync/SyncChirp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

namespace loftsound {

namespace {

std::string errorText(SyncCalibrationError::Kind kind) {
    switch (kind) {
    case SyncCalibrationError::Kind::noListeners:
        return "No device is playing synced sound";
    case SyncCalibrationError::Kind::cancelled:
        return "Auto-sync was stopped";
    case SyncCalibrationError::Kind::busy:
        return "Auto-sync is already running";
    }
    return {};
}

// Keeps the result in 0 ... modulus - 1 for negative values too: -1 with modulus 3 gives 2, where
// % alone gives -1. The modulus must be positive.
int64_t floorMod(int64_t value, int64_t modulus) {
    const int64_t r = value % modulus;
    return r < 0 ? r + modulus : r;
}

} // namespace

SyncCalibrationError::SyncCalibrationError(Kind kind) : std::runtime_error(errorText(kind)), kind_(kind) {}

// ---- the plan ----

const SyncListeningPlan::Device* SyncListeningPlan::deviceFor(int64_t second) const {
    if (slots <= 0) return nullptr;
    // Devices take turns by whole seconds: with three slots, second 14 belongs to slot 2, 15 to
    // slot 0 and 16 to slot 1. A slot whose device has left matches nothing.
    const int slot = int(floorMod(second, slots));
    for (const auto& device : devices)
        if (device.slot == slot) return &device;
    return nullptr;
}

std::vector<int64_t> SyncListeningPlan::seconds() const {
    std::vector<int64_t> out;
    if (slots <= 0) return out;
    // The range spans whole rounds of slots, so each slot comes up blipsPerDevice times wherever
    // firstSecond falls in the round. Seconds without a device are left out.
    for (int64_t s = firstSecond; s < firstSecond + int64_t(blipsPerDevice) * slots; ++s)
        if (deviceFor(s)) out.push_back(s);
    return out;
}

double SyncListeningPlan::inStepMs(int64_t second) const {
    return delayMs + 1000.0 * double(second);
}

double SyncListeningPlan::expectedMs(int64_t second) const {
    const Device* device = deviceFor(second);
    return inStepMs(second) + (device ? device->latencyMs : 0);
}

double SyncListeningPlan::listenFromMs() const {
    // The first second need not sound first: with no delay, second 10 at latency 500 is due at
    // 10500 ms, but second 11 at latency -700 at 10300 ms. So every blip is looked at.
    double earliest = INFINITY;
    for (int64_t s : seconds())
        earliest = std::min(earliest, expectedMs(s));
    return earliest - searchBeforeMs - 300;
}

double SyncListeningPlan::listenUntilMs() const {
    double latest = -INFINITY;
    for (int64_t s : seconds())
        latest = std::max(latest, expectedMs(s));
    // The last window ends windowSeconds * 1000 - searchBeforeMs after its expected blip at the
    // latest. This tail must stay at least that long when the constants change, or slice() finds
    // the window uncovered and the blip is lost.
    return latest + searchBeforeMs + 50 + 300;
}

SyncListeningPlan::Window SyncListeningPlan::window(int64_t second) const {
    const double expected = expectedMs(second);
    Window out{expected - searchBeforeMs, expected - searchBeforeMs + windowSeconds * 1000};
    // Blips further than this many seconds away cannot reach the window (latencies are kept within
    // ±1000 ms; a file edited by hand may hold more, and is searched no further).
    double lowest = 0, highest = 0;
    for (const auto& device : devices) {
        lowest = std::min(lowest, device.latencyMs);
        highest = std::max(highest, device.latencyMs);
    }
    // Both extremes start from 0, so latencies of 200 and 300 give a spread of 300, not 100. That
    // only widens the search for neighbours.
    const double spreadMs = std::min(highest - lowest, 2.0 * SyncHub::latencyLimitMs);
    const auto reach = int64_t(std::ceil((spreadMs + windowSeconds * 1000) / 1000)) + 1;
    for (int64_t other = second - reach; other <= second + reach; ++other) {
        if (other == second || !deviceFor(other)) continue;
        // Between neighbouring blips the border lies halfway from the end of the earlier one to
        // the start of the later one, so a window holds as little as possible of another device's
        // blip. Each neighbour can only narrow the window.
        const double at = expectedMs(other);
        if (at < expected)
            out.fromMs = std::max(out.fromMs, (at + SyncChirp::durationMs + expected) / 2);
        else
            out.untilMs = std::min(out.untilMs, (expected + SyncChirp::durationMs + at) / 2);
    }
    return out;
}

std::vector<SyncMeasurement> SyncListeningPlan::measure(const RoomMicrophone::Recording& recording) const {
    const ChirpLocator locator(recording.sampleRate);
    std::map<const Device*, std::vector<double>> heard;
    for (int64_t s : seconds()) {
        const Window window = this->window(s);
        if (!(window.untilMs > window.fromMs)) continue; // another blip on top of this one
        // A window of 950 ms at 48 kHz asks for 45600 samples.
        const auto samples = recording.slice(
            window.fromMs, size_t((window.untilMs - window.fromMs) * recording.sampleRate / 1000));
        if (!samples) continue;
        // The onset counts from the window's start, so adding fromMs turns it into host time.
        // Lateness is taken against the in-step time, not the expected one, so it includes the
        // latency the device is set to now.
        if (const auto onset = locator.locate(*samples))
            heard[deviceFor(s)].push_back(window.fromMs + *onset - inStepMs(s));
    }
    std::vector<SyncMeasurement> out;
    for (const auto& device : devices) {
        // A device that was not heard gets an empty list here, and so still appears in the result
        // with no lateness and a count of 0.
        const auto& list = heard[&device];
        out.push_back({device.deviceID, device.name, agreed(list), int(list.size()), blipsPerDevice});
    }
    return out;
}

std::optional<double> SyncListeningPlan::agreed(std::vector<double> latenesses) {
    if (latenesses.empty()) return std::nullopt;
    std::sort(latenesses.begin(), latenesses.end());
    // An even count takes the upper middle value. For 11, 12, 13 and 60 that is 13; the 60 lies
    // more than 3 ms away and is dropped, and the mean of the rest is 12.
    const double median = latenesses[latenesses.size() / 2];
    double sum = 0;
    int kept = 0;
    for (double v : latenesses)
        if (std::abs(v - median) <= 3) {
            sum += v;
            ++kept;
        }
    // One blip alone is no agreement: 5 and 30 have the median 30, which only 30 itself is near,
    // so the result is none.
    if (kept < 2) return std::nullopt;
    return sum / kept;
}

// ---- the computer as the room ----

namespace {

// Adapts RoomMicrophone to the recorder interface. Its shared pointer keeps the microphone alive
// while the I/O callback holds only a weak one.
class HostRecorder : public SyncRoomRecorder {
public:
    explicit HostRecorder(std::shared_ptr<RoomMicrophone> microphone) : microphone_(std::move(microphone)) {}
    void start() override { microphone_->start(); }
    void stop() override { microphone_->stop(); }
    RoomMicrophone::Recording recording() override { return microphone_->recording(); }
    std::optional<double> recordedUntilMs() override { return microphone_->recordedUntilMs(); }

private:
    std::shared_ptr<RoomMicrophone> microphone_;
};

} // namespace

double HostCalibrationRoom::nowMs() {
    return HostClock::nowMs();
}

bool HostCalibrationRoom::sleepUntil(double macMs, const std::stop_token& stop) {
    const double remaining = macMs - HostClock::nowMs();
    // Checked before the time, so a stop is reported even when the moment has already passed.
    if (stop.stop_requested()) return false;
    if (!(remaining > 0)) return true;
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    // Whole milliseconds on the monotonic clock; a stop request wakes the wait at once.
    wake.wait_for(guard, stop, std::chrono::milliseconds(int64_t(remaining)), [] { return false; });
    return !stop.stop_requested();
}

std::unique_ptr<SyncRoomRecorder> HostCalibrationRoom::microphone() {
    return std::make_unique<HostRecorder>(RoomMicrophone::make(hal_));
}

// ---- the calibration ----

std::vector<SyncListeningPlan::Device> SyncCalibration::syncDevices() {
    std::vector<SyncListeningPlan::Device> out;
    std::set<std::string> seen;
    for (const auto& listener : server_.syncListeners()) {
        // The ID is recorded last, so a listener skipped for being silent does not block a later
        // one with the same ID. Slot 0 is a placeholder that run() replaces.
        if (!listener.soundRunning || listener.deviceID.empty() || !seen.insert(listener.deviceID).second)
            continue;
        out.push_back({listener.deviceID, listener.name, listener.latencyMs, 0});
    }
    return out;
}

void SyncCalibration::sleep(double untilMacMs, const std::stop_token& stop) {
    if (!room_.sleepUntil(untilMacMs, stop))
        throw SyncCalibrationError(SyncCalibrationError::Kind::cancelled);
}

std::vector<SyncMeasurement> SyncCalibration::listen(const std::vector<SyncListeningPlan::Device>& devices,
                                                     int slots, const std::stop_token& stop) {
    // Can also happen in a later pass, when every device that was given a slot has gone.
    if (devices.empty()) throw SyncCalibrationError(SyncCalibrationError::Kind::noListeners);
    auto microphone = room_.microphone();
    microphone->start();
    SyncListeningPlan plan;
    try {
        // A microphone's first sound comes a while after its start (a device woken from its
        // sleep; on a busy machine up to 0.9 s was seen, where the pass had started it 0.3 s
        // before its first blip's window, and lost that blip): the pass is planned once the room
        // is heard, or after firstSoundMs without it.
        const double startedMs = room_.nowMs();
        while (!microphone->recordedUntilMs() && room_.nowMs() < startedMs + firstSoundMs)
            sleep(room_.nowMs() + 20, stop);
        plan.devices = devices;
        plan.slots = slots;
        plan.delayMs = server_.syncDelayMs();
        // The first blip's second lies at least 400 ms ahead: at 12500 ms it is 13, at 12700 ms it
        // is 14.
        plan.firstSecond = int64_t(std::ceil((room_.nowMs() + 400) / 1000));
        sleep(plan.listenFromMs(), stop);
        sleep(plan.listenUntilMs(), stop);
    } catch (...) {
        // Reached on cancellation as well, since sleep() reports it by throwing.
        microphone->stop();
        throw;
    }
    // Stopping comes before the copy, so the recording no longer grows while it is read. The
    // recorder is then released, so its own samples need not stay in memory during the search.
    microphone->stop();
    const auto recording = microphone->recording();
    microphone.reset();
    return plan.measure(recording);
}

// Adds to the setting as it stands now, read afresh from the server. When no listener has this ID
// any more, nothing happens.
void SyncCalibration::correctLatency(const std::string& deviceID, double ms) {
    for (const auto& listener : server_.syncListeners())
        if (listener.deviceID == deviceID) {
            server_.setSyncLatency(listener.latencyMs + ms, listener.id);
            return;
        }
}

std::vector<SyncMeasurement> SyncCalibration::run(const Progress& progress, const std::stop_token& stop) {
    if (!room_.microphoneAccess()) throw RoomMicrophone::Failure::noAccess();
    const auto first = syncDevices();
    if (first.empty()) throw SyncCalibrationError(SyncCalibrationError::Kind::noListeners);
    if (stop.stop_requested()) throw SyncCalibrationError(SyncCalibrationError::Kind::cancelled);

    // The slots are fixed here, once; a device that joins later sounds no blip and is not measured.
    std::map<std::string, int> slotByDevice;
    std::string names;
    for (size_t i = 0; i < first.size(); ++i) {
        slotByDevice[first[i].deviceID] = int(i);
        names += (i ? ", " : "") + first[i].name; // one line already (SyncWire::deviceName)
    }
    const int slots = int(first.size());
    // From here on every way out must turn the test off again, which is why both the normal end
    // and the catch block do so.
    server_.setSyncTest(true, slotByDevice);
    try {
        server_.log("sync: auto-sync measuring " + names);
        std::vector<SyncMeasurement> measurements;
        for (int pass = 1;; ++pass) {
            if (progress) progress(pass == 1 ? "Listening…" : "Checking…");
            std::vector<SyncListeningPlan::Device> devices;
            for (auto& device : syncDevices()) {
                const auto slot = slotByDevice.find(device.deviceID);
                if (slot == slotByDevice.end()) continue; // joined after the slots were handed out
                device.slot = slot->second; // its latency as it plays now, corrections included
                devices.push_back(device);
            }
            std::stable_sort(devices.begin(), devices.end(),
                             [](const auto& a, const auto& b) { return a.slot < b.slot; });
            // The slot count stays as first handed out even when devices have left, so seconds
            // keep matching the slots in slotByDevice.
            measurements = listen(devices, slots, stop);
            bool settled = true;
            for (const auto& m : measurements) {
                char lateness[32] = "not heard";
                if (m.latenessMs) std::snprintf(lateness, sizeof lateness, "%+.1f ms", *m.latenessMs);
                char line[512];
                std::snprintf(line, sizeof line, "sync: auto-sync pass %d: %s %s (%d/%d blips)", pass,
                              m.name.c_str(), lateness, m.blipsHeard, m.blipsPlayed);
                server_.log(line);
                // The correction is the lateness with its sign turned: a device set to 20 ms and
                // heard 12.5 ms late is set to 7.5 ms.
                if (m.latenessMs && std::abs(*m.latenessMs) > toleranceMs)
                    correctLatency(m.deviceID, -*m.latenessMs);
                // An unheard device also keeps the pass from settling, so it is listened for again
                // until maxPasses. A settled pass is one in which nothing was corrected.
                settled = settled && m.latenessMs && std::abs(*m.latenessMs) <= toleranceMs;
            }
            if (settled) break;
            // Gives the new latencies time to take effect before the next pass, and after the last
            // one before the test ends. Corrections from the last pass are not measured again: the
            // returned values are the lateness before them.
            sleep(room_.nowMs() + settleMs, stop);
            if (pass == maxPasses) break;
        }
        server_.setSyncTest(false, std::nullopt);
        return measurements;
    } catch (...) {
        server_.setSyncTest(false, std::nullopt);
        throw;
    }
}

// ---- on a thread of its own ----

std::shared_ptr<SyncCalibrationTask> SyncCalibrationTask::start(std::shared_ptr<SyncCalibrationServer> server,
                                                                std::shared_ptr<SyncCalibrationRoom> room,
                                                                SyncCalibration::Progress progress,
                                                                Completion completion) {
    std::shared_ptr<SyncCalibrationTask> task(new SyncCalibrationTask());
    task->thread_ =
        std::jthread([server = std::move(server), room = std::move(room), progress = std::move(progress),
                      completion = std::move(completion)](std::stop_token stop) {
            setCurrentThreadName("loftsound.autosync");
            std::vector<SyncMeasurement> result;
            std::exception_ptr error;
            try {
                // An exception leaving a thread's function would end the program, so failures are
                // carried to the completion instead. The error is null on success, and the result
                // is empty on failure.
                result = SyncCalibration(*server, *room).run(progress, stop);
            } catch (...) {
                error = std::current_exception();
            }
            // Handed on, not copied: the thread keeps no hold on the failure, which is let go where
            // it is read.
            if (completion) completion(std::move(result), std::move(error));
        });
    return task;
}

SyncCalibrationTask::~SyncCalibrationTask() {
    thread_.request_stop();
    // When the completion lets go of the last reference, this runs on the task's own thread, which
    // cannot join itself and is detached. Otherwise the jthread member's destructor waits for the
    // thread to finish.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

} // namespace loftsound
