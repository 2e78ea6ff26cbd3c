/*
 * Runs a watchdog thread that ends the process at a deadline unless it first sees the cancel flag,
 * which is written and read under one mutex.
 */
#include "LoftsoundMacKit/App/ForcedExit.h"

#include "LoftsoundMacKit/App/AppLog.h"

#include <unistd.h>

namespace loftsound {

ForcedExit::~ForcedExit() {
    disarm();
}

void ForcedExit::arm(std::chrono::milliseconds delay) {
    std::lock_guard guard(lock_);
    if (waiter_.joinable() || cancelled_) return;
    waiter_ = std::thread([this, deadline = std::chrono::steady_clock::now() + delay] {
        std::unique_lock wait(lock_);
        if (wake_.wait_until(wait, deadline, [this] { return cancelled_; })) return;
        AppLog::error("shutdown took over 3 s — exiting anyway");
        ::_exit(0);
    });
}

void ForcedExit::disarm() {
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    wake_.notify_all();
    // Joined with the lock released, since the waiter must take it again to leave its wait.
    if (waiter_.joinable() && waiter_.get_id() != std::this_thread::get_id()) waiter_.join();
}

} // namespace loftsound
