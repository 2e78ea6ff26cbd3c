/*
 * Runs a blocking listing on a serial queue and carries the result to the watcher's own thread,
 * which swaps it in and signals only if it differs. The state that several threads touch sits in a
 * separately owned block, so a task or the backend's handler may hold it after the watcher is
 * gone. Its lock guards the owner pointer and the queued flag, while `apps_` is touched on the
 * watcher's thread alone and needs no lock.
 */
#include "LoftsoundMacKit/Models/CaptureAppWatcher.h"

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundCore/Capture/ProcessTapCapture.h"
#include "LoftsoundHALPulse/PulseAudioBackend.h"
#include "LoftsoundHALPulse/PulseContext.h"
#include "LoftsoundHALPulse/SystemAudio.h"

#include <QMetaObject>

#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace loftsound {

struct CaptureAppWatcher::Shared {
    std::mutex lock;
    CaptureAppWatcher* owner = nullptr; // cleared when the watcher goes
    bool queued = false;
    Lister lister;
};

CaptureAppWatcher::CaptureAppWatcher(Lister lister, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>()),
      queue_(std::make_unique<SerialQueue>("loftsound.apps")) {
    shared_->owner = this;
    shared_->lister = std::move(lister);
    invalidate();
}

CaptureAppWatcher::~CaptureAppWatcher() {
    {
        // The lock must be free again before the queue is torn down, because a task that is
        // finishing takes it too.
        std::lock_guard guard(shared_->lock);
        shared_->owner = nullptr;
    }
    queue_.reset(); // a listing in progress ends here; what it posts is dropped with this object
}

void CaptureAppWatcher::invalidate() {
    std::lock_guard guard(shared_->lock);
    if (!shared_->owner || shared_->queued) return;
    shared_->queued = true;
    auto shared = shared_;
    queue_->async([shared] {
        {
            std::lock_guard guard(shared->lock);
            shared->queued = false; // a change from now on lists again
            if (!shared->owner) return;
        }
        // Listed without the lock, so a slow sound server does not hold up `invalidate`.
        auto apps = shared->lister();
        // Held until the result is posted: the destructor needs this lock to clear the owner, so
        // the object cannot go between the check and the post.
        std::lock_guard guard(shared->lock);
        if (!shared->owner) return;
        QMetaObject::invokeMethod(
            shared->owner,
            [owner = shared->owner, apps = std::move(apps)]() mutable {
                if (apps == owner->apps_) return;
                owner->apps_ = std::move(apps);
                emit owner->appsChanged();
            },
            Qt::QueuedConnection);
    });
}

std::vector<CaptureApp> CaptureAppWatcher::listSoundServer() {
    const auto context = systemAudioBackend()->context();
    if (!context) return {};
    std::vector<CaptureStream> streams;
    HAL& hal = HAL::shared();
    for (const auto& input : context->sinkInputs()) {
        if (input.pid <= 0) continue; // a stream whose process we cannot name cannot be chosen
        CaptureStream stream;
        stream.pid = input.pid;
        stream.responsiblePID = ProcessTapCapture::responsiblePID(input.pid);
        stream.objectID = hal.processObjectForPID(input.pid);
        stream.binary = input.binary;
        stream.applicationName = input.applicationName;
        streams.push_back(std::move(stream));
    }
    std::error_code error;
    // The link's target gives our binary's file name. If it cannot be read, the name passed on is
    // empty, which turns off the match by name in `group` and leaves the one by process id.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return CaptureAppCatalog::group(streams, int32_t(::getpid()),
                                    error ? std::string() : self.filename().string());
}

std::unique_ptr<CaptureAppWatcher> CaptureAppWatcher::soundServer(QObject* parent) {
    auto watcher = std::make_unique<CaptureAppWatcher>(&CaptureAppWatcher::listSoundServer, parent);
    // The handler stays with the backend, so it holds the state weakly: once the watcher is gone,
    // a change finds nothing to lock and is dropped.
    std::weak_ptr<Shared> weak = watcher->shared_;
    systemAudioBackend()->setChangeHandler([weak](PulseAudioBackend::Change change) {
        if (change != PulseAudioBackend::Change::processes) return;
        auto shared = weak.lock();
        if (!shared) return;
        std::lock_guard guard(shared->lock);
        if (shared->owner)
            QMetaObject::invokeMethod(shared->owner, [owner = shared->owner] { owner->invalidate(); });
    });
    return watcher;
}

} // namespace loftsound
