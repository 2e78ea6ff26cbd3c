#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundPlatform/Log.h"

#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>

namespace loftsound {

namespace {

// glibc 2.36 has no wrapper for sched_setattr; the layout is the kernel's.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};

} // namespace

std::string kernelThreadName(std::string_view name) {
    return std::string(name.substr(0, 15));
}

void setCurrentThreadName(std::string_view name) {
    pthread_setname_np(pthread_self(), kernelThreadName(name).c_str());
}

// The kernel's deadline is the period. Our real-time threads are woken by
// another clock (a semaphore from the capture, a timer), never at the start of their own
// reservation period, and a deadline shorter than the period throttles exactly those wake-ups. One
// that comes after the deadline but before the period ends waits, runnable, until the period ends;
// a wake-up after the period's end starts the next period there, so every late wake-up makes the
// following on-time ones wait longer (the sender came to wait half a millisecond as a rule). One
// that comes just before the deadline gets a runtime in proportion to the little time left, runs
// out mid-chunk and waits most of a period (chunks then went out in pairs). With the deadline at
// the period, a wake-up starts a new period with the full runtime unless the thread has already
// used more than its share.
RealtimePolicy makeCurrentThreadRealtime(double periodMs, double computationMs) {
    auto ns = [](double ms) { return uint64_t(ms * 1'000'000.0); };
    SchedAttr attr{};
    attr.size = sizeof(attr);
    attr.policy = SCHED_DEADLINE;
    attr.runtime = ns(computationMs);
    attr.deadline = ns(periodMs);
    attr.period = ns(periodMs);
    if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return RealtimePolicy::deadline;

    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return RealtimePolicy::fifo;
    return RealtimePolicy::none;
}

std::thread startNamedThread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        setCurrentThreadName(name);
        // An exception leaving a thread's body would end the whole process: the thread ends alone.
        try {
            body();
        } catch (const std::exception& e) {
            Log::error(name + ": thread failed: " + e.what());
        } catch (...) {
            Log::error(name + ": thread failed");
        }
    });
}

void joinUnlessCurrent(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

} // namespace loftsound
