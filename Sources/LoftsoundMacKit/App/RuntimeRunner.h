#pragma once

#include "LoftsoundCore/Runtime/Runtime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// Runs every start, stop, restart and re-attach of one runtime, in the order they were asked for,
// one at a time, on the serial queue "com.loftsound.app.lifecycle", and reports back on the main
// thread. Called from the main thread; every call returns at once.
class RuntimeRunner {
public:
    using Task = std::function<void()>;
    // Runs a task on the main thread, later (the Qt event loop by default).
    using MainPoster = std::function<void(Task)>;
    using Completion = std::function<void(const std::optional<std::string>& failure)>;

    static MainPoster qtMainThread();

    explicit RuntimeRunner(std::shared_ptr<Runtime> runtime, MainPoster toMain = qtMainThread());
    // Waits for the job in progress; queued jobs are dropped.
    ~RuntimeRunner();
    RuntimeRunner(const RuntimeRunner&) = delete;
    RuntimeRunner& operator=(const RuntimeRunner&) = delete;

    // Starts the runtime with a copy of `options` (a stop first when restarting). On success logs
    // "runtime started: source=… phoneMic=…" and runs `afterStarting` on the queue; on failure
    // logs "runtime start failed: <error>". Then `completion` gets, on the main thread, nothing or
    // "Failed to start: <error>".
    void start(const Runtime::Options& options, bool restarting, Task afterStarting, Completion completion);
    // Stops the runtime, logs "runtime stopped", then calls `completion` on the main thread.
    void stop(Task completion);
    // Re-aims a per-app capture; reports nothing.
    void retarget(std::vector<uint32_t> apps);

    // The quit path: queues a stop behind whatever is queued and waits for it on the calling thread
    // (no completion is posted, the main loop has ended). False when it did not finish in time.
    bool stopAndWait(std::chrono::milliseconds timeout);

    Runtime& runtime() { return *runtime_; }
    // How tasks reach the main thread (for work that ends on another thread).
    const MainPoster& mainPoster() const { return toMain_; }
    const std::shared_ptr<Runtime>& sharedRuntime() const { return runtime_; }

private:
    std::shared_ptr<Runtime> runtime_;
    MainPoster toMain_;
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace loftsound
