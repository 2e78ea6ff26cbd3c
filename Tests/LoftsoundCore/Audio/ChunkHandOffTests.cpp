/*
 * Checks the queue that takes timed chunks from calling threads and passes them to a handler on a
 * thread of its own. A recording handler with a gate stands at the far end: closing the gate keeps
 * that thread busy, which lets the tests fill the ring or stop the hand-off at a known moment.
 * They then open the gate, flush, and compare what arrived with what was handed in. Flushing comes
 * before the recorded results are read, since the handler runs concurrently with the test.
 */
#include "LoftsoundCore/Audio/ChunkHandOff.h"
#include "Support/Eventually.h"
#include "Support/PCMPattern.h"
#include "Support/Threads.h"

#include <gtest/gtest.h>


#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace loftsound;
using loftsound::test::eventually;
using loftsound::test::pattern;

namespace {

// What the output's thread was handed, and on which thread; a gate can hold the thread inside the
// handler until the test opens it.
struct Output {
    // Guards the other fields except `inside`, which is atomic so that a test can read it without
    // the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PCMBuffer> chunks;
    std::vector<double> times;
    std::string threadName;
    bool holding = false;
    bool held = false; // the thread waits at the gate
    std::atomic<int> inside{0};

    // The handler keeps a pointer to this object, so the Output must outlive the hand-off. The
    // tests declare it first, and it is therefore destroyed last.
    ChunkHandOff::Handler handler() {
        return [this](const PCMBuffer& chunk, double capturedAtMs) {
            ++inside;
            std::string name = test::currentThreadName();
            std::unique_lock guard(mutex);
            // Recorded before the gate, so a chunk whose handler is still held already counts in
            // count().
            chunks.push_back(chunk);
            times.push_back(capturedAtMs);
            threadName = std::move(name);
            held = holding;
            changed.notify_all();
            // Waiting gives up the mutex, so release() and count() can run while the thread stands
            // at the gate. With the gate open the condition already holds and the handler goes
            // straight on.
            changed.wait(guard, [&] { return !holding; });
            held = false;
            --inside;
        };
    }
    void hold() {
        std::lock_guard guard(mutex);
        holding = true;
    }
    void release() {
        std::lock_guard guard(mutex);
        holding = false;
        changed.notify_all();
    }
    // Has no timeout: hold() must come before the chunk reaches the handler, or this waits for
    // good.
    void waitHeld() {
        std::unique_lock guard(mutex);
        changed.wait(guard, [&] { return held; });
    }
    size_t count() {
        std::lock_guard guard(mutex);
        return chunks.size();
    }
};

} // namespace

TEST(ChunkHandOff, HandsEveryChunkWithItsTimeToItsOwnThreadInOrder) {
    Output output;
    ChunkHandOff handOff("loftsound.out.test", output.handler());
    // Handed off before the start: they wait in the ring.
    const std::vector<size_t> sizes = {1024, 0, 16384, 4, 6000};
    // The chunk of size 0 must still cause a handler call of its own, with its own time.
    for (size_t i = 0; i < sizes.size(); ++i)
        handOff.consume(pattern(sizes[i], int(i)), 100.0 + double(i));
    EXPECT_EQ(output.count(), 0u);
    handOff.start();
    handOff.start(); // a second start while it runs changes nothing
    handOff.flush();
    std::lock_guard guard(output.mutex);
    ASSERT_EQ(output.chunks.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(output.chunks[i], pattern(sizes[i], int(i))) << i;
        EXPECT_EQ(output.times[i], 100.0 + double(i)) << i;
    }
    EXPECT_EQ(output.threadName, "loftsound.out.t"); // the kernel keeps 15 characters
    EXPECT_EQ(handOff.dropped(), 0u);
    EXPECT_EQ(handOff.pendingBytes(), 0);
}

TEST(ChunkHandOff, ChunkLongerThanAPieceArrivesInFramePiecesTimedByTheirLastFrame) {
    struct Case {
        int64_t pieceBytes;
        size_t chunkBytes;
        std::vector<size_t> pieces;
    };
    // A piece size of 4098 would end in the middle of a four-byte frame, so 4096 is used and 8196
    // bytes leave a last piece of 4.
    const Case cases[] = {
        {4096, 10000, {4096, 4096, 1808}},
        {4098, 8196, {4096, 4096, 4}}, // a piece is cut to whole frames
        {4096, 8192, {4096, 4096}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieceBytes);
        Output output;
        ChunkHandOff handOff("loftsound.out.test", output.handler(), {.pieceBytes = c.pieceBytes});
        handOff.start();
        const PCMBuffer chunk = pattern(c.chunkBytes, 3);
        handOff.consume(chunk, 1000.0);
        handOff.flush();
        std::lock_guard guard(output.mutex);
        ASSERT_EQ(output.chunks.size(), c.pieces.size());
        PCMBuffer joined;
        size_t bytesAfter = c.chunkBytes;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(output.chunks[i].size(), c.pieces[i]) << i;
            joined.insert(joined.end(), output.chunks[i].begin(), output.chunks[i].end());
            bytesAfter -= c.pieces[i];
            // The chunk's time belongs to its end, so an earlier piece is dated back by the frames
            // after it. With 10000 bytes, 5904 follow the first piece: 1476 frames or 30.75 ms,
            // giving 969.25.
            EXPECT_DOUBLE_EQ(output.times[i], 1000.0 - double(bytesAfter / 4) / 48.0) << i;
        }
        // Piece sizes alone would not reveal bytes repeated or skipped where two pieces meet.
        EXPECT_EQ(joined, chunk);
    }
}

TEST(ChunkHandOff, FullRingDropsAndCountsTheNewestWithoutWaitingThenCatchesUp) {
    Output output;
    // Room for four records of 1024 bytes (each has a 16-byte header) and not a fifth.
    ChunkHandOff handOff("loftsound.out.test", output.handler(),
                         {.capacityBytes = 4 * 1040 + 100, .pieceBytes = 1024});
    output.hold();
    handOff.start();
    handOff.consume(pattern(1024, 0), 0);
    output.waitHeld(); // the first is taken out and its room free again
    for (int i = 1; i <= 7; ++i)
        handOff.consume(pattern(1024, i), double(i)); // returns at once although the thread is held
    // Chunk 0 is in the handler, 1 to 4 fill the ring with 4160 of its 4260 bytes, and 5 to 7 find
    // no room. Unlike ByteRing on its own, the hand-off refuses the new data and keeps the old.
    EXPECT_EQ(handOff.dropped(), 3u);
    // The gate must open before the flush, which waits for the handler.
    output.release();
    handOff.flush();
    std::lock_guard guard(output.mutex);
    ASSERT_EQ(output.chunks.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(output.chunks[size_t(i)], pattern(1024, i));
        EXPECT_EQ(output.times[size_t(i)], double(i));
    }
}

TEST(ChunkHandOff, StopWaitsForTheBusyHandlerDropsTheRestAndAStartBeginsAfresh) {
    Output output;
    ChunkHandOff handOff("loftsound.out.test", output.handler());
    output.hold();
    handOff.start();
    for (int i = 0; i < 3; ++i)
        handOff.consume(pattern(512, i), double(i));
    output.waitHeld();
    std::atomic<bool> stopped{false};
    // stop() blocks until the handler returns, so it needs its own thread while this one keeps the
    // gate shut.
    std::thread stopper([&] {
        handOff.stop();
        stopped = true;
    });
    // The stop cannot end while the handler runs.
    EXPECT_FALSE(eventually([&] { return stopped.load(); }, std::chrono::milliseconds(100)));
    output.release();
    stopper.join();
    EXPECT_EQ(output.inside.load(), 0);
    EXPECT_FALSE(handOff.isRunning());
    EXPECT_EQ(output.count(), 1u) << "the two chunks still queued were dropped, not handled";
    EXPECT_EQ(handOff.pendingBytes(), 0);
    handOff.stop();  // twice is fine
    handOff.flush(); // returns at once when not running

    handOff.start();
    handOff.consume(pattern(512, 9), 9.0);
    handOff.flush();
    std::lock_guard guard(output.mutex);
    // One chunk from the first run and one from the second: nothing queued before the stop comes
    // back after the restart.
    ASSERT_EQ(output.chunks.size(), 2u);
    EXPECT_EQ(output.chunks[1], pattern(512, 9));
    EXPECT_EQ(handOff.dropped(), 0u);
}

TEST(ChunkHandOff, HandOffsFromSeveralThreadsAllArriveEachInItsThreadsOrder) {
    std::mutex mutex;
    std::vector<std::vector<int>> seen(4);
    ChunkHandOff handOff("loftsound.out.test", [&](const PCMBuffer& chunk, double) {
        std::lock_guard guard(mutex);
        // Byte 0 names the sending thread, bytes 1 and 2 carry the running number, low byte first.
        // 499 travels as 243 and 1, and 243 | 1 << 8 is 499 again.
        seen[chunk[0]].push_back(chunk[1] | chunk[2] << 8);
    });
    handOff.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            PCMBuffer chunk(64);
            for (int i = 0; i < 500; ++i) {
                chunk[0] = uint8_t(t);
                chunk[1] = uint8_t(i & 0xFF);
                chunk[2] = uint8_t(i >> 8);
                handOff.consume(chunk, 0);
                // At most 50 chunks per thread are unflushed, so four threads queue no more than
                // 200 records of 64 + 16 bytes, 16000 in all.
                if (i % 50 == 49) handOff.flush(); // well within the ring
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    handOff.flush();
    std::lock_guard guard(mutex);
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(seen[size_t(t)].size(), 500u) << t;
        for (int i = 0; i < 500; ++i)
            ASSERT_EQ(seen[size_t(t)][size_t(i)], i) << t;
    }
    EXPECT_EQ(handOff.dropped(), 0u);
}
