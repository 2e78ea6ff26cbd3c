#include "LoftsoundCore/AAC/AACEncoderWorker.h"
#include "Support/Eventually.h"
#include "Support/Threads.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>

using namespace loftsound;
using loftsound::test::eventually;
using loftsound::test::threadsNamed;
using namespace std::chrono_literals;
using Bytes = AACEncoder::Bytes;

namespace {

const int quietCodecLog = [] {
    av_log_set_level(AV_LOG_ERROR);
    return 0;
}();

// A chord, so that both channels carry real content and differ.
PCMBuffer music(int frames, int firstFrame) {
    PCMBuffer out(size_t(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        const double t = double(firstFrame + i) / 48000.0;
        const double l =
            0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.1 * std::sin(2 * std::numbers::pi * 3520 * t);
        const double r = 0.3 * std::sin(2 * std::numbers::pi * 660 * t);
        const auto lv = uint16_t(int16_t(l * 32767)), rv = uint16_t(int16_t(r * 32767));
        out[size_t(i) * 4 + 0] = uint8_t(lv & 0xFF);
        out[size_t(i) * 4 + 1] = uint8_t(lv >> 8);
        out[size_t(i) * 4 + 2] = uint8_t(rv & 0xFF);
        out[size_t(i) * 4 + 3] = uint8_t(rv >> 8);
    }
    return out;
}

struct Collected {
    std::mutex lock;
    std::vector<Bytes> background;
    std::vector<Bytes> talk;
    std::string order; // 'B' and 'T' in call order
    std::thread::id backgroundThread, talkThread;
};

} // namespace

// The worker's two streams are exactly what two encoders fed directly give, however the sender
// cuts the audio, with every background packet behind an ADTS header and each read's background
// frames handed over before its talk packets.
TEST(AACEncoderWorker, EncodesBothStreamsOffTheSenderThread) {
    auto got = std::make_shared<Collected>();
    AACEncoderWorker worker(
        [got](const Bytes& frame) {
            std::lock_guard guard(got->lock);
            got->background.push_back(frame);
            got->order += 'B';
            got->backgroundThread = std::this_thread::get_id();
        },
        [got](const Bytes& packet) {
            std::lock_guard guard(got->lock);
            got->talk.push_back(packet);
            got->order += 'T';
            got->talkThread = std::this_thread::get_id();
        });
    ASSERT_TRUE(worker.hasBackgroundEncoder());
    ASSERT_TRUE(worker.hasTalkEncoder());
    const int before = threadsNamed("loftsound.aac");
    worker.start();

    AACEncoder directBackground(AACEncoderWorker::backgroundBitRate);
    AACEncoder directTalk(AACEncoderWorker::talkBitRate);
    std::vector<Bytes> expectedBackground, expectedTalk;
    const int total = 48000; // under the pipe's two seconds, so nothing is dropped
    int frame = 0;
    for (int chunk = 0; frame < total; ++chunk) {
        const int frames = std::min(total - frame, 256 + (chunk % 5) * 1000);
        const PCMBuffer pcm = music(frames, frame);
        frame += frames;
        worker.consume(pcm, 0.0);
        for (auto& p : directBackground.push(pcm))
            expectedBackground.push_back(AACEncoder::wrapADTS(p));
        for (auto& p : directTalk.push(pcm))
            expectedTalk.push_back(std::move(p));
    }
    ASSERT_FALSE(expectedBackground.empty());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(got->lock);
        return got->background.size() == expectedBackground.size() && got->talk.size() == expectedTalk.size();
    }));
    EXPECT_EQ(threadsNamed("loftsound.aac"), before + 1);

    std::unique_lock guard(got->lock);
    EXPECT_EQ(got->background, expectedBackground);
    EXPECT_EQ(got->talk, expectedTalk);
    for (const auto& f : got->background) {
        ASSERT_GE(f.size(), 7u);
        EXPECT_EQ(f[0], 0xFF);
        EXPECT_EQ(f[1], 0xF1);
        EXPECT_EQ(size_t((f[3] & 3) << 11 | f[4] << 3 | f[5] >> 5), f.size());
    }
    // Both encoders see the same chunks and produce as many packets per chunk, and each chunk's
    // background frames are handed over before its talk packets: the calls run B^k T^k, repeated.
    for (size_t at = 0; at < got->order.size();) {
        size_t b = 0, t = 0;
        while (at < got->order.size() && got->order[at] == 'B')
            ++b, ++at;
        while (at < got->order.size() && got->order[at] == 'T')
            ++t, ++at;
        ASSERT_GT(b, 0u) << got->order;
        ASSERT_EQ(b, t) << got->order;
    }
    EXPECT_NE(got->backgroundThread, std::this_thread::get_id());
    EXPECT_EQ(got->backgroundThread, got->talkThread);
    guard.unlock();
    worker.stop();
    EXPECT_TRUE(eventually([&] { return threadsNamed("loftsound.aac") == before; }));
}

TEST(AACEncoderWorker, StopEndsTheThreadAtItsNextWakeUp) {
    const int before = threadsNamed("loftsound.aac");
    auto worker = std::make_unique<AACEncoderWorker>(nullptr, nullptr);
    worker->start();
    ASSERT_TRUE(eventually([&] { return threadsNamed("loftsound.aac") == before + 1; }));
    worker->consume(music(4096, 0), 0.0);
    worker->stop();
    worker->stop();
    EXPECT_TRUE(eventually([&] { return threadsNamed("loftsound.aac") == before; }));

    // Dropping a running worker stops it too; the thread keeps what it needs alive.
    worker = std::make_unique<AACEncoderWorker>(nullptr, nullptr);
    worker->start();
    ASSERT_TRUE(eventually([&] { return threadsNamed("loftsound.aac") == before + 1; }));
    worker->consume(music(48000, 0), 0.0);
    worker.reset();
    EXPECT_TRUE(eventually([&] { return threadsNamed("loftsound.aac") == before; }));
}
