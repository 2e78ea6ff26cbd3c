#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace loftsound {

// The quit sequence's safety net: once armed, a thread waits `delay`; unless disarmed first, it logs
// "shutdown took over 3 s — exiting anyway" and ends the process with _exit(0), which runs no
// destructor and no exit handler that could hang in turn.
class ForcedExit {
public:
    ForcedExit() = default;
    // Disarms.
    ~ForcedExit();
    ForcedExit(const ForcedExit&) = delete;
    ForcedExit& operator=(const ForcedExit&) = delete;

    // Arms once; a second call changes nothing.
    void arm(std::chrono::milliseconds delay = std::chrono::seconds(3));
    // Cancels the exit and ends the waiting thread.
    void disarm();

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::thread waiter_;
};

} // namespace loftsound
