/*
 * Checks the basic timing, threading and logging pieces one by one: tick conversion, thread names
 * and realtime scheduling, a counting semaphore, a mutex and log escaping. Tests that change a
 * thread's name or scheduling do so on a short-lived thread, which leaves the test runner's own
 * thread as it was. Results are read after the join, which also makes the other thread's writes
 * visible. The log sink is shared by the process, so the test that replaces it puts it back at its
 * end.
 */
#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundPlatform/Log.h"
#include "LoftsoundPlatform/PILock.h"
#include "LoftsoundPlatform/RealtimeThread.h"
#include "LoftsoundPlatform/Semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace loftsound;
using namespace std::chrono_literals;

// A tick is one nanosecond, so 1.5 ms is 1,500,000 ticks. Fractions are dropped: 0.0000019 ms is
// 1.9 ticks and gives 1, while -0.5 ticks gives 0 instead of wrapping round to a huge unsigned
// number.
TEST(HostClock, ConvertsBetweenTicksAndMilliseconds) {
    EXPECT_DOUBLE_EQ(HostClock::milliseconds(1'500'000), 1.5);
    EXPECT_EQ(HostClock::ticks(1.5), 1'500'000u);
    EXPECT_EQ(HostClock::ticks(-0.5e-6), 0u);   // between -1 tick and 0
    EXPECT_EQ(HostClock::ticks(0.0000019), 1u); // toward zero
    const double a = HostClock::nowMs();
    std::this_thread::sleep_for(2ms);
    const double b = HostClock::nowMs();
    // A sleep may run long but not short, so the lower bound is exact and the upper one leaves
    // room for a busy machine.
    EXPECT_GE(b - a, 2.0);
    EXPECT_LT(b - a, 1000.0);
}

// Linux keeps 16 bytes for a thread name, the closing NUL included, so 15 characters fit:
// "loftsound.sender" has 16 and loses its "r".
TEST(RealtimeThread, NamesAreCutToTheKernelLimit) {
    struct Case {
        const char* name;
        const char* kernel;
    } cases[] = {
        {"loftsound.sender", "loftsound.sende"},
        {"loftsound.aac", "loftsound.aac"},
        {"com.loftsound.app.lifecycle", "com.loftsound.a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernelThreadName(c.name), c.kernel) << c.name;
        std::thread([&] {
            setCurrentThreadName(c.name);
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            EXPECT_STREQ(buf, c.kernel);
            // Any of the three outcomes is acceptable; the call must simply not fail hard.
            (void)makeCurrentThreadRealtime(5.333, 1.6);
        }).join();
    }
}

// A sender woken by the capture's clock comes in at any point of its own reservation period: a
// deadline shorter than the period would hold such wake-ups until the period ends, or cut their
// runtime short. The deadline the kernel gets is the period.
TEST(RealtimeThread, ADeadlineReservationEndsWithItsPeriod) {
    // The kernel fills this by position, so the order and widths of the fields must stay those of
    // its sched_attr: 48 bytes in all.
    struct {
        uint32_t size, policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
    } attr{};
    RealtimePolicy policy = RealtimePolicy::none;
    long read = -1;
    std::thread([&] {
        policy = makeCurrentThreadRealtime(5.333, 1.6);
        // Process id 0 means the calling thread, so the read has to happen in here, before the
        // thread ends.
        read = syscall(SYS_sched_getattr, 0, &attr, unsigned(sizeof attr), 0u);
    }).join();
    if (policy != RealtimePolicy::deadline) GTEST_SKIP() << "no SCHED_DEADLINE here (needs CAP_SYS_NICE)";
    ASSERT_EQ(read, 0);
    // Milliseconds become nanoseconds: 1.6 gives 1,600,000 and 5.333 gives 5,333,000.
    EXPECT_EQ(attr.runtime, 1'600'000u);
    EXPECT_EQ(attr.period, 5'333'000u);
    EXPECT_EQ(attr.deadline, attr.period);
}

TEST(RealtimeThread, AThreadThatThrowsEndsAloneAndIsLogged) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // The sink can be called from both failing threads at once, so the list is guarded.
    Log::setSink([&](Log::Level level, const std::string& line) {
        if (level != Log::Level::error) return;
        std::lock_guard hold(lock);
        lines.push_back(line);
        changed.notify_all();
    });
    std::thread first = startNamedThread("loftsound.test", [] { throw std::runtime_error("broken"); });
    // An int carries no what() text, so its line ends after "thread failed".
    std::thread second = startNamedThread("loftsound.test2", [] { throw 7; });
    joinUnlessCurrent(first);
    joinUnlessCurrent(second);
    {
        std::unique_lock hold(lock);
        EXPECT_EQ(lines.size(), 2u);
        // The threads may fail in either order. Sorted, "test2" comes first because '2' is below
        // ':' in ASCII.
        std::sort(lines.begin(), lines.end());
        // A plain check instead of ASSERT, which would return early and leave a sink that refers
        // to dead locals.
        if (lines.size() == 2) {
            EXPECT_EQ(lines[0], "loftsound.test2: thread failed");
            EXPECT_EQ(lines[1], "loftsound.test: thread failed: broken");
        }
    }
    Log::setSink(nullptr);
}

// Signals sent before a wait are counted, not merged: two let two waits through at once, and the
// third runs into its time limit.
TEST(Semaphore, CountsSignalsAndTimesOut) {
    Semaphore sem;
    sem.signal();
    sem.signal();
    EXPECT_TRUE(sem.wait(0ms));
    EXPECT_TRUE(sem.wait(0ms));
    EXPECT_FALSE(sem.wait(5ms));
}

TEST(PILock, WorksWithStandardGuards) {
    PILock lock;
    // Deliberately a plain int: without mutual exclusion, increments would be lost and the sum
    // could fall below 20000.
    int counter = 0;
    std::thread t([&] {
        for (int i = 0; i < 10000; ++i) {
            std::lock_guard g(lock);
            ++counter;
        }
    });
    for (int i = 0; i < 10000; ++i) {
        std::lock_guard g(lock);
        ++counter;
    }
    t.join();
    EXPECT_EQ(counter, 20000);
}

// The backslash itself is doubled, so an escaped byte can't be confused with the same characters
// typed in the input. The cap counts kept characters and the dots come on top: with a cap of 3,
// "abcdef" becomes "abc..." and "abc" stays whole.
TEST(Log, EscapesControlCharactersAndCapsLength) {
    struct Case {
        std::string input;
        size_t cap;
        std::string expected;
    } cases[] = {
        {"/index.html", 200, "/index.html"},
        {"a\r\nb", 200, "a\\x0d\\x0ab"},
        {"back\\slash", 200, "back\\\\slash"},
        {std::string("nul\0x", 5), 200, "nul\\x00x"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Log::escape(c.input, c.cap), c.expected) << c.input;
}
