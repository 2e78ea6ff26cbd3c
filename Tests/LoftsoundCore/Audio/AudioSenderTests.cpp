/*
 * Tests that write PCM bytes into a pipe and check what a sender thread makes of them. The thread
 * wakes, reads chunks of up to 16384 bytes and passes each one through the processors, then to the
 * consumers, in list order. The test doubles store what they saw on that thread, so the test
 * thread polls with `eventually` before it compares results. Where two consumers are attached, the
 * wait is on the last one, since by then the earlier ones have had the same chunk.
 */
#include "LoftsoundCore/Audio/AudioSender.h"
#include "LoftsoundCore/Audio/GainStage.h"
#include "LoftsoundCore/Audio/MicMonitor.h"
#include "LoftsoundCore/Audio/TestChime.h"
#include "Support/Eventually.h"
#include "Support/PCMPattern.h"
#include "Support/Threads.h"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

using namespace loftsound;
using loftsound::test::eventually;
using loftsound::test::pattern;
using namespace std::chrono_literals;

namespace {

// 256 frames at 48 kHz, about 5.33 ms.
constexpr double periodMs = 256.0 / 48000.0 * 1000.0;

// Records what every processor and consumer saw, in the order they saw it.
struct EventLog {
    // Events are added on the sender thread while the test thread may take a snapshot.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string event) {
        std::lock_guard guard(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard guard(mutex);
        return events;
    }
};

// Doubles, or adds one to, every byte: applied in the wrong order the result differs.
class ByteOp : public PCMProcessor {
public:
    ByteOp(std::string name, EventLog& log, bool doubles)
        : name_(std::move(name)), log_(log), doubles_(doubles) {}
    void process(PCMBuffer& chunk) override {
        // Logged before the bytes change, so the log order is the call order.
        log_.add(name_ + ":" + std::to_string(chunk.size()));
        for (auto& b : chunk)
            b = doubles_ ? uint8_t(b * 2) : uint8_t(b + 1);
    }

private:
    std::string name_;
    // Held by reference: the log must outlive the sender that runs this processor.
    EventLog& log_;
    bool doubles_;
};

// Keeps a copy of each chunk with its stamp, and the name of the thread that delivered it. The
// getters return copies taken under the lock, so a test can read them while the sender is still
// running.
class Recorder : public PCMConsumer {
public:
    Recorder(std::string name, EventLog* log = nullptr) : name_(std::move(name)), log_(log) {}

    void consume(const PCMBuffer& chunk, double capturedAtMs) override {
        if (log_) log_->add(name_ + ":" + std::to_string(chunk.size()));
        // Called before the mutex is taken, so a gate that blocks doesn't also block `count()` on
        // the test thread. The chunk is counted only after the gate returns.
        if (gate_) gate_();
        std::string thread = test::currentThreadName();
        std::lock_guard guard(mutex_);
        chunks_.push_back(chunk);
        stamps_.push_back(capturedAtMs);
        threadName_ = std::move(thread);
    }

    // Runs on the sender thread before each chunk is recorded.
    void setGate(std::function<void()> gate) { gate_ = std::move(gate); }
    size_t count() {
        std::lock_guard guard(mutex_);
        return chunks_.size();
    }
    std::vector<PCMBuffer> chunks() {
        std::lock_guard guard(mutex_);
        return chunks_;
    }
    std::vector<double> stamps() {
        std::lock_guard guard(mutex_);
        return stamps_;
    }
    std::string threadName() {
        std::lock_guard guard(mutex_);
        return threadName_;
    }

private:
    std::string name_;
    EventLog* log_;
    // Not guarded by the mutex, so it has to be set before the sender starts.
    std::function<void()> gate_;
    std::mutex mutex_;
    std::vector<PCMBuffer> chunks_;
    std::vector<double> stamps_;
    std::string threadName_;
};

} // namespace

TEST(AudioSender, DrainsInChunksThroughEveryProcessorAndConsumerInOrder) {
    EventLog log;
    auto pipe = std::make_shared<PCMPipe>(1.0);
    auto first = std::make_shared<Recorder>("c1", &log);
    auto second = std::make_shared<Recorder>("c2", &log);
    AudioSender sender(
        pipe, {std::make_shared<ByteOp>("double", log, true), std::make_shared<ByteOp>("inc", log, false)},
        {first, second});
    // 40000 bytes split into 16384 + 16384 + 7232: two full chunks and a short one.
    const PCMBuffer audio = pattern(40000);
    pipe->write(audio); // queued before the thread starts: one wake-up finds all of it
    sender.start(periodMs);
    // The second consumer is called last, so its third chunk means that all twelve events are in
    // the log.
    ASSERT_TRUE(eventually([&] { return second->count() == 3; }));

    // A chunk passes both processors and both consumers before the next chunk begins.
    std::vector<std::string> expected;
    for (const char* size : {"16384", "16384", "7232"})
        for (const char* step : {"double:", "inc:", "c1:", "c2:"})
            expected.push_back(step + std::string(size));
    EXPECT_EQ(log.snapshot(), expected);

    // Byte arithmetic wraps: 200 doubles to 400, kept as 144, then becomes 145. Adding first would
    // give 201, then 402, kept as 146.
    PCMBuffer processed = audio;
    for (auto& b : processed)
        b = uint8_t(b * 2 + 1);
    for (auto* recorder : {first.get(), second.get()}) {
        PCMBuffer joined;
        for (const auto& chunk : recorder->chunks())
            joined.insert(joined.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(joined, processed);
        EXPECT_EQ(recorder->threadName(), "loftsound.sende"); // the kernel keeps 15 characters
    }
    // Each consumer's stamp is read just before its own call.
    const auto s1 = first->stamps(), s2 = second->stamps();
    // Together these give s1[0] <= s2[0] <= s1[1] <= s2[1] and so on.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_LE(s1[i], s2[i]);
        if (i > 0) {
            EXPECT_LE(s2[i - 1], s1[i]);
        }
    }
    EXPECT_EQ(pipe->ring().available(), 0);
}

TEST(AudioSender, AFullChunkIsFollowedByAnotherReadNotAnEmptyChunk) {
    auto pipe = std::make_shared<PCMPipe>(1.0);
    auto recorder = std::make_shared<Recorder>("c");
    AudioSender sender(pipe, {}, {recorder});
    sender.start(periodMs);
    // Exactly one full chunk, so the read that follows it finds nothing left.
    pipe->write(pattern(16384));
    ASSERT_TRUE(eventually([&] { return recorder->count() == 1; }));
    pipe->write(pattern(100));
    ASSERT_TRUE(eventually([&] { return recorder->count() == 2; }));
    const auto chunks = recorder->chunks();
    EXPECT_EQ(chunks[0].size(), 16384u);
    // An empty chunk delivered after the full one would sit at this index with size 0.
    EXPECT_EQ(chunks[1].size(), 100u);
}

TEST(AudioSender, HealthRecordsGapsAndFirstChunksFromTheSecondWakeUpOn) {
    auto pipe = std::make_shared<PCMPipe>(1.0);
    auto recorder = std::make_shared<Recorder>("c");
    AudioSender sender(pipe, {}, {recorder});
    sender.start(periodMs);

    pipe->write(pattern(1000));
    ASSERT_TRUE(eventually([&] { return recorder->count() == 1; }));
    // Also clears the peaks, so that the next reading covers only what comes after.
    auto peaks = sender.health().readAndReset();
    EXPECT_EQ(peaks.maxGapMs, 0.0) << "the first wake-up has no previous one";
    EXPECT_EQ(peaks.peakChunkBytes, 0);

    pipe->write(pattern(40000)); // a burst: the first chunk at this wake-up is a full one
    // One chunk from the first write plus three from the burst.
    ASSERT_TRUE(eventually([&] { return recorder->count() == 4; }));
    peaks = sender.health().readAndReset();
    EXPECT_GT(peaks.maxGapMs, 0.0);
    EXPECT_EQ(peaks.peakChunkBytes, 16384);

    peaks = sender.health().readAndReset();
    EXPECT_EQ(peaks.maxGapMs, 0.0) << "reading resets";
    EXPECT_EQ(peaks.peakChunkBytes, 0);
}

// One minute of audio fed as capture does (1024-byte writes, one signal each), faster than real
// time but never faster than the sender drains, so that the ring never overflows: every byte must
// come out once, in order, through the runtime's processor chain at its resting settings.
TEST(AudioSender, KeepsPaceWithCaptureForAMinuteOfAudio) {
    // 48000 frames of 4 bytes make 192000 bytes a second, 11520000 in all: exactly 11250 blocks of
    // 1024 bytes.
    constexpr int64_t totalBytes = 60 * 192000;
    constexpr int64_t blockBytes = 1024;
    auto pipe = std::make_shared<PCMPipe>(1.0);

    class Checker : public PCMConsumer {
    public:
        // Atomic because the test thread polls while the sender thread counts. `lastStamp` is
        // touched only in `consume`, so it can be plain.
        std::atomic<int64_t> received{0};
        std::atomic<int64_t> misplaced{0};
        std::atomic<int64_t> stampsBackwards{0};
        double lastStamp = 0;
        void consume(const PCMBuffer& chunk, double capturedAtMs) override {
            // Each frame carries its own index.
            int64_t frame = received / 4;
            for (size_t i = 0; i + 4 <= chunk.size(); i += 4, ++frame) {
                uint32_t index;
                std::memcpy(&index, chunk.data() + i, 4);
                if (index != uint32_t(frame)) ++misplaced;
            }
            if (capturedAtMs < lastStamp) ++stampsBackwards;
            lastStamp = capturedAtMs;
            // Added last: once the test sees the full total, the other two counters already
            // include the final chunk.
            received += int64_t(chunk.size());
        }
    };
    auto checker = std::make_shared<Checker>();
    auto later = std::make_shared<Checker>(); // a second consumer sees the same stream
    AudioSender sender(
        pipe, {std::make_shared<TestChime>(), std::make_shared<GainStage>(), std::make_shared<MicMonitor>()},
        {checker, later});
    sender.start(periodMs);

    uint8_t block[blockBytes];
    uint32_t frame = 0;
    for (int64_t written = 0; written < totalBytes; written += blockBytes) {
        for (int64_t i = 0; i < blockBytes; i += 4, ++frame)
            std::memcpy(block + i, &frame, 4);
        // Waiting until the ring is at most half full leaves room for the next block, which keeps
        // the overrun count at zero.
        ASSERT_TRUE(eventually([&] { return pipe->ring().available() <= pipe->ring().capacity() / 2; }))
            << "the sender stopped draining at byte " << written;
        pipe->ring().write(block, blockBytes);
        pipe->signal().signal();
    }
    ASSERT_TRUE(eventually([&] { return later->received == totalBytes; }, 60s))
        << later->received << " of " << totalBytes;
    for (auto* c : {checker.get(), later.get()}) {
        EXPECT_EQ(c->received, totalBytes);
        EXPECT_EQ(c->misplaced, 0);
        EXPECT_EQ(c->stampsBackwards, 0);
    }
    EXPECT_EQ(pipe->ring().overruns(), 0u);
}

TEST(AudioSender, StopLetsTheDrainInProgressFinishThenDeliversNothing) {
    auto pipe = std::make_shared<PCMPipe>(1.0);
    auto recorder = std::make_shared<Recorder>("c");
    // `entered` tells the test that the first delivery has begun; `release` lets that delivery go
    // on.
    std::promise<void> entered, release;
    // Shared because `std::function` needs a callable that can be copied, which a lambda holding a
    // plain future is not.
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    recorder->setGate([&, released] {
        // The gate runs for all three chunks, but setting the promise a second time would throw.
        if (once.exchange(true)) return;
        entered.set_value();
        released.wait();
    });
    AudioSender sender(pipe, {}, {recorder});
    sender.start(periodMs);
    pipe->write(pattern(40000));
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

    // While the first of three chunks is being delivered: the stop waits for the thread.
    auto stopping = std::async(std::launch::async, [&] { sender.stop(); });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "the stop waits for the drain";
    // The stopped state already shows while `stop()` is still waiting for the thread.
    EXPECT_TRUE(sender.isStopped());
    release.set_value();
    stopping.get();
    EXPECT_FALSE(sender.isRunning()) << "the thread has ended once the stop returns";
    sender.stop(); // twice is harmless
    EXPECT_EQ(recorder->count(), 3u) << "the drain runs on to its short chunk";

    pipe->write(pattern(1000));
    EXPECT_EQ(pipe->ring().available(), 1000) << "a stopped sender leaves the pipe unread";
    EXPECT_EQ(recorder->count(), 3u);
}

TEST(AudioSender, DroppingAStartedSenderEndsItsThreadAndReleasesWhatItShared) {
    auto pipe = std::make_shared<PCMPipe>(1.0);
    auto recorder = std::make_shared<Recorder>("c");
    // The vectors are spelled out because `make_unique` cannot deduce a type from a braced list.
    auto sender = std::make_unique<AudioSender>(pipe, std::vector<std::shared_ptr<PCMProcessor>>{},
                                                std::vector<std::shared_ptr<PCMConsumer>>{recorder});
    sender->start(periodMs);
    pipe->write(pattern(64));
    // A delivered chunk proves that the thread is up and using the shared objects before the
    // sender is dropped.
    ASSERT_TRUE(eventually([&] { return recorder->count() == 1; }));
    sender.reset();
    // The thread held the consumer and the pipe; dropping the sender waits for it to end.
    EXPECT_EQ(recorder.use_count(), 1);
    // Only the test's own pointer is left; a thread still running could hold another.
    EXPECT_EQ(pipe.use_count(), 1);
    pipe->write(pattern(64));
    // All 64 bytes stay in the ring, since nothing reads it any more.
    EXPECT_EQ(pipe->ring().available(), 64);
}
