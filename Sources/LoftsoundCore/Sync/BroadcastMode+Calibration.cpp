#include "LoftsoundCore/Sync/BroadcastMode.h"

#include "LoftsoundCore/Sync/SyncCalibration.h"

#include <utility>

// Auto-sync in Broadcast mode: the calibration's view of the server is the sync hub (listeners,
// delay, test switch with its slots) and the latency command; the calibration itself runs on a
// thread of its own, never on the server's queue, and reaches Broadcast mode only through
// operations that lock for themselves. It holds it weakly: Broadcast mode that is gone has no
// listeners left.

namespace loftsound {

namespace {

class ServerCalibrationPort final : public SyncCalibrationServer {
public:
    explicit ServerCalibrationPort(std::weak_ptr<BroadcastMode> server) : server_(std::move(server)) {}

    std::vector<SyncHub::Listener> syncListeners() override {
        auto server = server_.lock();
        return server ? server->hub().snapshot() : std::vector<SyncHub::Listener>{};
    }
    double syncDelayMs() override {
        auto server = server_.lock();
        return server ? double(server->hub().delayMs()) : 0;
    }
    void setSyncTest(bool on, std::optional<std::map<std::string, int>> slotByDevice) override {
        if (auto server = server_.lock()) server->setTest(on, std::move(slotByDevice));
    }
    void setSyncLatency(double ms, const std::string& listenerID) override {
        if (auto server = server_.lock()) server->setLatency(ms, listenerID);
    }
    void log(const std::string& line) override {
        if (auto server = server_.lock()) server->log(line);
    }

private:
    std::weak_ptr<BroadcastMode> server_;
};

} // namespace

void BroadcastMode::calibrate(Progress progress, CalibrationDone done,
                              std::shared_ptr<SyncCalibrationRoom> room) {
    if (!room) room = std::make_shared<HostCalibrationRoom>();
    std::unique_lock guard(syncCalibrationLock_);
    std::optional<SyncCalibrationError::Kind> refused;
    if (syncCalibrationClosed_)
        refused = SyncCalibrationError::Kind::noListeners;
    else if (syncCalibration_)
        refused = SyncCalibrationError::Kind::busy;
    if (refused) {
        guard.unlock();
        if (done) done({}, std::make_exception_ptr(SyncCalibrationError(*refused)));
        return;
    }
    const uint64_t number = ++syncCalibrationNumber_;
    std::weak_ptr<BroadcastMode> weak = weak_from_this();
    // Held under the lock while the task starts, so that its end (which may come at once) finds
    // it stored and lets it go.
    syncCalibration_ = SyncCalibrationTask::start(
        std::make_shared<ServerCalibrationPort>(weak), std::move(room), std::move(progress),
        [weak, number, done = std::move(done)](std::vector<SyncMeasurement> result,
                                               std::exception_ptr error) {
            std::shared_ptr<SyncCalibrationTask> finished;
            if (auto server = weak.lock()) {
                std::lock_guard guard(server->syncCalibrationLock_);
                if (server->syncCalibrationNumber_ == number) finished = std::move(server->syncCalibration_);
            }
            // The next calibration may start from `done`; this one's thread ends after it.
            if (done) done(std::move(result), std::move(error));
        });
}

bool BroadcastMode::isCalibrating() {
    std::lock_guard guard(syncCalibrationLock_);
    return bool(syncCalibration_);
}

void BroadcastMode::cancelSyncCalibration() {
    std::shared_ptr<SyncCalibrationTask> running;
    {
        std::lock_guard guard(syncCalibrationLock_);
        syncCalibrationClosed_ = true;
        running = std::move(syncCalibration_);
    }
    // Cancels and waits for the calibration (switching the blips off) unless this is its own thread.
    running.reset();
}

} // namespace loftsound
