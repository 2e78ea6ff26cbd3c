#pragma once

// Private to this library: the libpulse side of PulseContext, shared with the stream classes.
#include "LoftsoundHALPulse/PulseContext.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace loftsound {

struct PulseContext::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    Options options;
    std::atomic<bool> connected{false};
    bool failed = false; // guarded by the main loop lock
    // Guarded by the main loop lock, so a handler never runs after its removal returned.
    std::map<uint64_t, EventHandler> handlers;
    uint64_t nextToken = 1;
    // Counts the server's announcements, for waitForChange.
    std::mutex changeLock;
    std::condition_variable changed;
    uint64_t changes = 0;

    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop) != 0; }
    void signal() { pa_threaded_mainloop_signal(loop, 0); }

    // With the main loop locked: waits until `done()` or the deadline; false on time-out.
    template <class Done> bool waitLocked(Done done, std::chrono::milliseconds timeout);

    // Runs an operation made by `start` (with the main loop locked) until `done()`; on time-out the
    // operation is cancelled, so no callback touches the caller's state afterwards.
    template <class Start, class Done> bool run(Start start, Done done);

    void dispatch(const PulseEvent& event);
};

// Locks the main loop unless already on its thread (where the lock is held by the loop itself).
class PulseLock {
public:
    explicit PulseLock(pa_threaded_mainloop* loop)
        : loop_(pa_threaded_mainloop_in_thread(loop) ? nullptr : loop) {
        if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~PulseLock() {
        if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

namespace PulseDetail {
struct Timer {
    PulseContext::Impl* impl;
    bool fired = false;
};
void timerFired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
} // namespace PulseDetail

template <class Done> bool PulseContext::Impl::waitLocked(Done done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    PulseDetail::Timer timer{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* event = api->time_new(api, &tv, PulseDetail::timerFired, &timer);
    while (!done() && !timer.fired)
        pa_threaded_mainloop_wait(loop);
    api->time_free(event);
    return done();
}

template <class Start, class Done> bool PulseContext::Impl::run(Start start, Done done) {
    if (!connected || inLoopThread()) return false;
    pa_threaded_mainloop_lock(loop);
    pa_operation* op = start();
    bool ok = false;
    if (op) {
        ok = waitLocked(
                 [&] { return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING || !connected; },
                 options.operationTimeout) &&
             done();
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop);
    return ok;
}

} // namespace loftsound
