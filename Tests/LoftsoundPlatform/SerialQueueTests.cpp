/*
 * Checks that a queue runs its work in order on one thread of its own, and what becomes of errors,
 * timers and waiting callers. Work is handed over with async or sync, and an empty sync serves as
 * a barrier: once it returns, everything queued earlier has run. That is why some tests can read
 * plain variables written on the queue. Tests that need a certain moment use a condition variable
 * or poll an atomic.
 */
#include "LoftsoundPlatform/SerialQueue.h"
#include "Support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace loftsound;
using namespace std::chrono_literals;

using loftsound::test::eventually;

TEST(SerialQueue, RunsWorkInSubmissionOrderOnItsOwnThread) {
    SerialQueue queue("loftsound.test-queue-with-a-long-name");
    std::vector<int> seen;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i)
        queue.async([&, i] {
            // No lock is needed: only the queue's thread writes these two, and the test reads them
            // after the barrier.
            seen.push_back(i);
            worker = std::this_thread::get_id();
        });
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());
    // The label keeps the full text, although the kernel's thread name holds only 15 characters.
    EXPECT_EQ(queue.label(), "loftsound.test-queue-with-a-long-name");
}

TEST(SerialQueue, SyncRefusesToRunOnItsOwnQueueAndRethrows) {
    SerialQueue queue("loftsound.test");
    bool refused = false;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        try {
            // Waiting here would block the very thread that has to run the work, so the call must
            // throw instead of hanging.
            queue.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(queue.syncResult([] { return 42; }), 42);
}

// A sync's work that throws reaches the caller with its own text; a sync still waiting behind a
// task when the queue stops ends with an error instead of waiting for ever.
TEST(SerialQueue, SyncHandsBackTheWorksErrorAndEndsWhenTheQueueStopsUnderIt) {
    SerialQueue queue("loftsound.test");
    try {
        queue.sync([] { throw std::invalid_argument("the work's own text"); });
        FAIL() << "the work's exception should reach the caller";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "the work's own text");
    }

    std::mutex lock;
    std::condition_variable changed;
    bool busy = false, release = false;
    // Occupies the queue until released. The wait lets go of the lock, so the test can get in to
    // see busy and later set release.
    queue.async([&] {
        std::unique_lock guard(lock);
        busy = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    {
        // Without this wait, the queue might not yet be held up when the waiter adds its work.
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return busy; });
    }
    std::atomic<bool> ran{false}, refused{false};
    std::thread waiter([&] {
        try {
            queue.sync([&] { ran = true; });
        } catch (const std::runtime_error&) {
            refused = true;
        }
    });
    std::this_thread::sleep_for(20ms); // the waiter's work is queued behind the busy task
    // Called while the blocker still waits for its release, so stop must return without waiting
    // for the running task.
    queue.stop();
    {
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    waiter.join();
    // Work still queued at the stop is dropped, and its caller gets a runtime_error.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(refused);
}

// The second task can run only if the worker thread outlives the first one's exception.
TEST(SerialQueue, WorkThatThrowsDoesNotStopTheQueue) {
    SerialQueue queue("loftsound.test");
    queue.async([] { throw std::runtime_error("ignored"); });
    std::atomic<bool> ran{false};
    queue.async([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(SerialQueue, TimersFireAndStopWhenCancelled) {
    SerialQueue queue("loftsound.test");
    std::atomic<int> once{0}, repeats{0}, cancelledOnce{0};
    auto oneShot = queue.after(5ms, [&] { ++once; });
    auto neverShot = queue.after(50ms, [&] { ++cancelledOnce; });
    // Cancelled well before its 50 ms are up, so its count must stay 0.
    neverShot->cancel();
    auto repeating = queue.repeating(0ms, 2ms, [&] { ++repeats; });
    EXPECT_TRUE(eventually([&] { return once == 1 && repeats >= 5; }));
    repeating->cancel();
    // A tick may be running during the cancel; the barrier lets it finish before the count is
    // taken.
    queue.sync([] {});
    const int stoppedAt = repeats;
    // Longer than the cancelled timer's 50 ms and many 2 ms periods, so a timer still alive would
    // show.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(repeats, stoppedAt);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(cancelledOnce, 0);
}

TEST(SerialQueue, StopIsIdempotentAndDestructionFromItsOwnThreadIsSafe) {
    auto queue = std::make_shared<SerialQueue>("loftsound.test");
    auto timer = queue->repeating(1ms, 1ms, [] {});
    queue->stop();
    queue->stop();
    // A stopped queue refuses new work with an error, since nothing would run it and the caller
    // would wait for ever.
    EXPECT_THROW(queue->sync([] {}), std::runtime_error);
    timer->cancel();

    // The last reference dropped on the queue's own thread must not join itself.
    auto selfOwned = std::make_shared<SerialQueue>("loftsound.self");
    std::atomic<bool> done{false};
    // The task owns a second reference, and mutable lets it drop that. Whichever reset comes
    // second destroys the queue; when it is this one, setting done shows that the destructor
    // returned on the queue's own thread.
    selfOwned->async([&done, q = selfOwned]() mutable {
        q.reset();
        done = true;
    });
    selfOwned.reset();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
}
