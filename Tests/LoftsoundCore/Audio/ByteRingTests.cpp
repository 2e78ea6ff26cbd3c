/*
 * Checks a byte queue of fixed capacity that gives up its oldest bytes when it runs full, and the
 * pipe that joins such a queue to a counting signal. Most tests write known sequences, compare the
 * fill level and the running loss count, then read back what is left. One runs a producer thread
 * against a reader to show that order survives concurrent use.
 */
#include "LoftsoundCore/Audio/ByteRing.h"
#include "LoftsoundCore/Audio/PCMPipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

using namespace loftsound;
using namespace std::chrono_literals;

namespace {

PCMBuffer bytes(std::initializer_list<int> values) {
    PCMBuffer out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// Values wrap at 256 through the cast; `first` gives a second write values that can be told from
// those of the first.
PCMBuffer sequence(size_t count, int first = 0) {
    PCMBuffer out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = uint8_t(first + int(i));
    return out;
}

// Asking for the whole capacity empties the ring in one read. An empty ring yields no value, which
// becomes an empty buffer here so that rows expecting nothing compare equal.
PCMBuffer drain(ByteRing& ring) {
    return ring.readData(ring.capacity()).value_or(PCMBuffer{});
}

} // namespace

// Each row: a ring of `capacity`, a sequence of writes, then what a full drain gives and how many
// bytes were thrown away in total.
TEST(ByteRing, KeepsTheNewestBytesAndCountsEveryDroppedOne) {
    struct Case {
        const char* why;
        int64_t capacity;
        std::vector<PCMBuffer> writes;
        PCMBuffer expected;
        uint64_t overruns;
    } cases[] = {
        {"fits", 4, {bytes({1, 2, 3})}, bytes({1, 2, 3}), 0},
        {"empty write does nothing", 4, {bytes({})}, bytes({}), 0},
        {"exactly full", 4, {bytes({1, 2}), bytes({3, 4})}, bytes({1, 2, 3, 4}), 0},
        {"full ring drops the oldest held byte",
         4,
         {bytes({1, 2}), bytes({3, 4, 5})},
         bytes({2, 3, 4, 5}),
         1},
        // The leading byte of a write longer than the ring is lost, and counted like any other loss.
        {"write longer than the ring keeps its tail", 4, {bytes({1, 2, 3, 4, 5})}, bytes({2, 3, 4, 5}), 1},
        {"longer write also pushes out held bytes",
         4,
         {bytes({9, 9}), bytes({1, 2, 3, 4, 5, 6})},
         bytes({3, 4, 5, 6}),
         4},
        {"overfull over several writes",
         3,
         {bytes({1, 2}), bytes({3, 4}), bytes({5, 6})},
         bytes({4, 5, 6}),
         3},
    };
    // The loss is what was held plus what was written, less the capacity. In the last row, 2 + 2 -
    // 3 drops one byte, then 3 + 2 - 3 drops two, three in total.
    for (const auto& c : cases) {
        ByteRing ring(c.capacity);
        for (const auto& w : c.writes)
            ring.write(w);
        // Has to precede the drain, which takes the bytes being counted.
        EXPECT_EQ(ring.available(), int64_t(c.expected.size())) << c.why;
        EXPECT_EQ(ring.overruns(), c.overruns) << c.why;
        EXPECT_EQ(drain(ring), c.expected) << c.why;
        EXPECT_EQ(ring.available(), 0) << c.why;
    }
}

TEST(ByteRing, WrapsInOrderAcrossTheEndOfStorage) {
    ByteRing ring(10);
    ring.write(sequence(7));
    uint8_t out[16] = {};
    ASSERT_EQ(ring.read(out, 5), 5); // tail at 5, two held
    ring.write(sequence(6, 100));    // head wraps: 7..9 then 0..2
    // Two bytes left over and six new ones stay under the ten of capacity, so wrapping alone must
    // not count as a loss.
    EXPECT_EQ(ring.available(), 8);
    EXPECT_EQ(ring.overruns(), 0u);
    ASSERT_EQ(ring.read(out, 16), 8); // read wraps too
    const PCMBuffer got(out, out + 8);
    EXPECT_EQ(got, bytes({5, 6, 100, 101, 102, 103, 104, 105}));
}

TEST(ByteRing, ReadsGiveNothingWhenThereIsNothingToGive) {
    ByteRing ring(16384 * 2);
    uint8_t out[4];
    EXPECT_EQ(ring.read(out, 4), 0);
    EXPECT_FALSE(ring.readData(16384).has_value()) << "empty ring";
    ring.write(sequence(100));
    // A hundred bytes are held now, so these refusals come from the size asked for. The full read
    // further down shows that they consumed nothing.
    EXPECT_EQ(ring.read(out, 0), 0);
    EXPECT_EQ(ring.read(out, -3), 0);
    EXPECT_FALSE(ring.readData(0).has_value()) << "zero maximum";
    EXPECT_FALSE(ring.readData(-1).has_value()) << "negative maximum";
    auto got = ring.readData(16384);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, sequence(100));
    ring.write(sequence(10));
    EXPECT_EQ(ring.readData(4), sequence(4)) << "maximum smaller than what is held";
    EXPECT_EQ(ring.available(), 6);
}

TEST(ByteRing, ClearEmptiesButKeepsTheOverrunCount) {
    ByteRing ring(4);
    ring.write(sequence(6));
    ASSERT_EQ(ring.overruns(), 2u);
    ring.clear();
    EXPECT_EQ(ring.available(), 0);
    EXPECT_FALSE(ring.readData(4).has_value());
    EXPECT_EQ(ring.overruns(), 2u);
    ring.write(bytes({7, 8}));
    EXPECT_EQ(drain(ring), bytes({7, 8}));
}

TEST(ByteRingDeathTest, RefusesANonPositiveCapacity) {
    // The threadsafe style runs the test binary again for the child instead of going on from a
    // bare fork, which matters in a program whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ByteRing(0), "capacity");
    EXPECT_DEATH(ByteRing(-4), "capacity");
}

// One producer and one reader hammer a small ring: the reader sees a gap-free, ordered stream as
// long as nothing was dropped, and drops are all counted.
TEST(ByteRing, ProducerAndReaderOnTwoThreadsLoseNothingUncounted) {
    ByteRing ring(4096);
    constexpr int64_t total = 1 << 20;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        uint8_t block[333];
        int64_t written = 0;
        while (written < total) {
            const int64_t n = std::min<int64_t>(sizeof block, total - written);
            // The pattern repeats after 251 bytes, which divides neither the block of 333 nor the
            // ring of 4096, so a block lost or read twice shifts the values and shows up.
            for (int64_t i = 0; i < n; ++i)
                block[i] = uint8_t((written + i) % 251);
            // Keep the ring from overflowing so that the stream stays checkable.
            while (ring.available() > ring.capacity() - n)
                std::this_thread::yield();
            // Only this thread adds bytes, so the room found by the loop above can grow but not
            // shrink before the write.
            ring.write(block, n);
            written += n;
        }
        done = true;
    });
    int64_t received = 0;
    bool inOrder = true;
    // `done` is read before the fill level. The other way round, the ring could look empty,
    // receive the last block and then see `done` set, and the loop would end early.
    while (!done || ring.available() > 0) {
        auto chunk = ring.readData(1000);
        if (!chunk) {
            std::this_thread::yield();
            continue;
        }
        for (uint8_t b : *chunk) {
            // Collected in a flag, because a fatal assertion would return with the producer still
            // joinable, and destroying such a thread ends the program.
            inOrder = inOrder && b == uint8_t(received % 251);
            ++received;
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, total);
    EXPECT_EQ(ring.overruns(), 0u);
}

TEST(PCMPipe, HoldsWholeFramesForItsDurationAndSignalsEachWrite) {
    struct Case {
        double seconds;
        int64_t capacity;
    } cases[] = {{1.0, 192000}, {2.0, 384000}, {0.5, 96000}, {0.0001, 16} /* 4.8 frames: 4 */};
    // One second is 48000 frames of four bytes. For 0.0001 s that is 19.2 bytes, cut to 16 so that
    // the ring holds whole frames.
    for (const auto& c : cases) {
        PCMPipe pipe(c.seconds);
        EXPECT_EQ(pipe.ring().capacity(), c.capacity) << c.seconds;
    }
    PCMPipe pipe(1.0);
    // A zero timeout makes the wait a poll, so the calls below count signals without blocking.
    EXPECT_FALSE(pipe.signal().wait(0ms));
    pipe.write(sequence(8));
    pipe.write(sequence(4));
    EXPECT_TRUE(pipe.signal().wait(0ms));
    EXPECT_TRUE(pipe.signal().wait(0ms));
    EXPECT_FALSE(pipe.signal().wait(0ms)) << "one count per write";
    EXPECT_EQ(pipe.ring().available(), 12);
    pipe.wakeReader();
    EXPECT_TRUE(pipe.signal().wait(0ms));
    EXPECT_EQ(pipe.ring().available(), 12) << "waking writes nothing";
}
