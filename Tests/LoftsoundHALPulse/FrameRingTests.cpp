/*
 * Checks how the stereo frame ring stores, drops, mixes and paces audio, and how the mute record
 * survives a trip through its file. The ring is fed ramps in which a sample's value tells which
 * frame it came from, so a single sample shows what was kept. The record is written by one object
 * and read back by another, then the file is damaged.
 */
#include "LoftsoundHALPulse/FrameRing.h"
#include "LoftsoundHALPulse/PulseMuteRecord.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <unistd.h>

namespace loftsound {
namespace {

// Both channels carry the same ramp: three frames from 0 give 0, 0, 1, 1, 2, 2.
std::vector<float> frames(size_t count, float first) {
    std::vector<float> out(count * 2);
    for (size_t i = 0; i < count; ++i)
        out[2 * i] = out[2 * i + 1] = first + static_cast<float>(i);
    return out;
}

TEST(FrameRing, WrapsKeepsTheNewestAndMixes) {
    FrameRing ring(4);
    auto a = frames(3, 0);
    ring.write(a.data(), 3);
    std::vector<float> out(8);
    EXPECT_EQ(ring.read(out.data(), 2), 2u);
    EXPECT_EQ(out[2], 1.0f);
    auto b = frames(5, 10); // longer than the ring: its last 4 frames stay
    ring.write(b.data(), 5);
    EXPECT_EQ(ring.available(), 4u);
    std::fill(out.begin(), out.end(), 1.0f);
    // Asks for more than is stored; four frames are added to the ones already in the buffer, which
    // is as many as it has room for.
    EXPECT_EQ(ring.mixInto(out.data(), 8), 4u);
    EXPECT_EQ(out[0], 12.0f); // 11 + 1
    EXPECT_EQ(out[6], 15.0f); // 14 + 1
}

TEST(FrameRing, PullWaitsForItsMarginAndTrimsARunawayWriter) {
    FrameRing ring(12000);
    std::vector<float> out(512);
    auto some = frames(FrameRing::marginFrames, 1);
    ring.write(some.data(), FrameRing::marginFrames);
    EXPECT_EQ(ring.pull(out.data(), 256, false), 0u) << "not primed below count + margin";
    auto more = frames(256, 1);
    ring.write(more.data(), 256);
    EXPECT_EQ(ring.pull(out.data(), 256, false), 256u);
    // Far ahead of the reader: trimmed to the margin beyond one read, newest kept.
    auto burst = frames(8000, 100);
    ring.write(burst.data(), 8000);
    // Trimming leaves marginFrames + 256 frames and the read takes 256 of them. Burst frame i has
    // the value 100 + i, so the first one read is frame 8000 - marginFrames - 256.
    EXPECT_EQ(ring.pull(out.data(), 256, false), 256u);
    EXPECT_EQ(ring.available(), FrameRing::marginFrames);
    EXPECT_EQ(out[0], 100.0f + 8000 - FrameRing::marginFrames - 256);
    // Ran dry: a short read, then nothing until the margin is back.
    std::vector<float> big((FrameRing::marginFrames + 10) * 2);
    EXPECT_EQ(ring.pull(big.data(), FrameRing::marginFrames + 10, false), FrameRing::marginFrames);
    // These 256 frames would satisfy the next read by themselves, but after running dry the ring
    // needs count plus margin again.
    ring.write(more.data(), 256);
    EXPECT_EQ(ring.pull(out.data(), 256, false), 0u);
}

TEST(PulseMuteRecord, RoundTripsAndReadsAMalformedFileAsEmpty) {
    char folder[] = "/tmp/loftsound-record-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    ASSERT_TRUE(mkdtemp(folder));
    // The nested folder does not exist yet, so the record has to create it when it first saves.
    std::string path = std::string(folder) + "/nested/muted-inputs.json";
    PulseMuteRecord record(path);
    EXPECT_TRUE(record.load().empty()) << "no file yet";
    record.addSink("loftsound_tap_mute_1_0", 7);
    record.addInput("loftsound_tap_mute_1_0", 12, "speakers");
    record.addInput("loftsound_tap_mute_1_0", 13, "headset");
    record.removeInput("loftsound_tap_mute_1_0", 12);
    auto sinks = PulseMuteRecord(path).load();
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_EQ(sinks["loftsound_tap_mute_1_0"].module, 7u);
    EXPECT_EQ(sinks["loftsound_tap_mute_1_0"].inputs, (std::map<uint32_t, std::string>{{13, "headset"}}));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The closing brace is missing, so the text is not valid JSON; load must return an empty
    // record and not throw.
    std::ofstream(path) << "{\"sinks\": [1, 2]";
    EXPECT_TRUE(record.load().empty());
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace loftsound
