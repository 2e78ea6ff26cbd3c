/*
 * Turns each lifecycle request into a job on one serial queue, so a stop and a start asked for
 * here don't overlap and run in request order. Jobs capture the runtime and the poster by value,
 * not the runner itself. Results go back through the poster, except in stopAndWait, which blocks
 * its caller on a future.
 */
#include "LoftsoundMacKit/App/RuntimeRunner.h"

#include "LoftsoundPlatform/SerialQueue.h"
#include "LoftsoundMacKit/App/AppLog.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <future>

namespace loftsound {

RuntimeRunner::MainPoster RuntimeRunner::qtMainThread() {
    return [](Task task) {
        // Without an application object the task is dropped, so a completion may not run.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    };
}

RuntimeRunner::RuntimeRunner(std::shared_ptr<Runtime> runtime, MainPoster toMain)
    : runtime_(std::move(runtime)), toMain_(std::move(toMain)),
      queue_(std::make_unique<SerialQueue>("com.loftsound.app.lifecycle")) {}

RuntimeRunner::~RuntimeRunner() {
    queue_->stop();
}

void RuntimeRunner::start(const Runtime::Options& options, bool restarting, Task afterStarting,
                          Completion completion) {
    queue_->async([runtime = runtime_, toMain = toMain_, options, restarting,
                   afterStarting = std::move(afterStarting), completion = std::move(completion)] {
        if (restarting) runtime->stop();
        std::optional<std::string> failure;
        try {
            runtime->start(options);
        } catch (const std::exception& error) {
            failure = std::string("Failed to start: ") + error.what();
            AppLog::error(std::string("runtime start failed: ") + error.what());
        }
        if (!failure) {
            AppLog::info("runtime started: source=" + options.captureSource.description() +
                         " phoneMic=" + (options.enablePhoneMic ? "true" : "false"));
            // Caught apart from the start's own errors: the runtime has already started here, so
            // an exception from afterStarting is logged and completion still gets no failure.
            try {
                if (afterStarting) afterStarting();
            } catch (const std::exception& error) {
                AppLog::error(std::string("after the start: ") + error.what());
            }
        }
        if (completion) toMain([completion, failure] { completion(failure); });
    });
}

void RuntimeRunner::stop(Task completion) {
    queue_->async([runtime = runtime_, toMain = toMain_, completion = std::move(completion)] {
        runtime->stop();
        AppLog::info("runtime stopped");
        if (completion) toMain(completion);
    });
}

void RuntimeRunner::retarget(std::vector<uint32_t> apps) {
    queue_->async([runtime = runtime_, apps = std::move(apps)] { runtime->retargetProcessTap(apps); });
}

bool RuntimeRunner::stopAndWait(std::chrono::milliseconds timeout) {
    // Shared with the job because the wait may time out first; the job then still has a live
    // promise to set. The timeout covers the jobs queued ahead as well as the stop.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    queue_->async([runtime = runtime_, done] {
        runtime->stop();
        AppLog::info("runtime stopped");
        done->set_value();
    });
    return finished.wait_for(timeout) == std::future_status::ready;
}

} // namespace loftsound
