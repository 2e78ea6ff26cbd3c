// The device clock, the loopback rings and the I/O operations, with the host's clock moved by hand.

#include "PlugInFixture.h"

#include <cmath>
#include <limits>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// One answer of the device clock: a sample time and the host time that belongs to it.
struct Stamp {
    Float64 sample;
    UInt64 host;
};

// Builds stereo frames that differ from each other and between channels, so a shifted or swapped
// sample shows. ramp(2, 1) gives 1, -1, 2, -2.
std::vector<Float32> ramp(UInt32 frames, Float32 base) {
    std::vector<Float32> samples(2 * frames);
    for (UInt32 f = 0; f < frames; ++f) {
        samples[2 * f] = base + Float32(f);
        samples[2 * f + 1] = -(base + Float32(f));
    }
    return samples;
}

} // namespace

// Adds the clock query to the common fixture. Each query can move the device clock on by one
// period, so the number of calls to zero() is part of what a test checks.
class PlugInClockTest : public PlugInTest {
protected:
    // Starts from a sample time of -1, which no valid answer has. The seed must remain 1, even
    // across a restart.
    Stamp zero(AudioObjectID device = kSpeaker) {
        Stamp s{-1, 0};
        UInt64 seed = 0;
        EXPECT_EQ(t->GetZeroTimeStamp(driver, device, 0, &s.sample, &s.host, &seed), 0);
        EXPECT_EQ(seed, 1u);
        return s;
    }
    // 16384 frames take about 341333333.33 ticks. It stays fractional so that multiples are
    // rounded only once.
    const Float64 period = kTicksPerFrame * kRing;
};

TEST_F(PlugInClockTest, ZeroTimeStampsAdvanceOnePeriodPerCall) {
    const UInt64 anchor = host.now;
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    Stamp s = zero();
    EXPECT_EQ(s.sample, 0.0);
    EXPECT_EQ(s.host, anchor);

    // The truncated period is 341333333 ticks, so at 341333332 the first stamp must still stand.
    host.now = anchor + UInt64(period) - 1; // just short of one period
    s = zero();
    EXPECT_EQ(s.sample, 0.0);
    EXPECT_EQ(s.host, anchor);

    // The boundary itself counts as reached, with the fraction of a tick cut off.
    host.now = anchor + UInt64(period);
    s = zero();
    EXPECT_EQ(s.sample, 16384.0);
    EXPECT_EQ(s.host, anchor + UInt64(period));

    // Three periods later with no call in between: one period per call.
    host.now = anchor + UInt64(4 * period) + 10;
    EXPECT_EQ(zero().sample, 32768.0);
    EXPECT_EQ(zero().sample, 49152.0);
    s = zero();
    EXPECT_EQ(s.sample, 65536.0);
    // Four exact periods truncate to 1365333333 ticks, while four truncated periods add up to
    // 1365333332. The check therefore catches a clock that adds rounded steps.
    EXPECT_EQ(s.host, anchor + UInt64(4 * period));
    // The clock has caught up with the host time, so one more call must not run ahead of it.
    s = zero();
    EXPECT_EQ(s.sample, 65536.0);

    // The other device keeps its own clock.
    ASSERT_EQ(t->StartIO(driver, kMic, 0), 0);
    s = zero(kMic);
    EXPECT_EQ(s.sample, 0.0);
    // The microphone's clock is anchored at its own start, not at the speaker's earlier one.
    EXPECT_EQ(s.host, host.now);

    // Null places for the answers are bad objects.
    Float64 sample;
    UInt64 hostTime;
    EXPECT_EQ(t->GetZeroTimeStamp(driver, kSpeaker, 0, nullptr, &hostTime, &hostTime),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(t->GetZeroTimeStamp(driver, kSpeaker, 0, &sample, nullptr, &hostTime),
              kAudioHardwareBadObjectError);
}

TEST_F(PlugInClockTest, OnlyTheFirstStartResetsClockAndRing) {
    const UInt64 anchor = host.now;
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    write(kSpeaker, 0, {1.0f, 2.0f});
    host.now = anchor + UInt64(period);
    ASSERT_EQ(zero().sample, 16384.0);

    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0); // a second client: counts only
    EXPECT_EQ(zero().sample, 16384.0);
    // Takes the count from 2 to 1, so the device keeps running and its ring keeps the frame
    // written before the second start.
    ASSERT_EQ(t->StopIO(driver, kSpeaker, 0), 0);
    EXPECT_EQ(getU32(kSpeaker, kAudioDevicePropertyDeviceIsRunning), 1u);
    EXPECT_EQ(read(kSpeaker, 0, 1), (std::vector<Float32>{1.0f, 2.0f}));

    // This frame is never read, so its silence after the restart can only come from the reset.
    write(kSpeaker, 5, {3.0f, 4.0f});
    ASSERT_EQ(t->StopIO(driver, kSpeaker, 0), 0);
    // If the count fell below 0 here, the next start would not be a first start and would reset
    // nothing.
    ASSERT_EQ(t->StopIO(driver, kSpeaker, 0), 0); // stays at 0
    EXPECT_EQ(getU32(kSpeaker, kAudioDevicePropertyDeviceIsRunning), 0u);

    // A new first start: clock back at 0 at the current time, ring empty.
    host.now += 12345;
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    const Stamp s = zero();
    EXPECT_EQ(s.sample, 0.0);
    EXPECT_EQ(s.host, host.now);
    EXPECT_EQ(read(kSpeaker, 5, 1), (std::vector<Float32>{0.0f, 0.0f}));
}

TEST_F(PlugInTest, WritesWrapAndClearHalfARingAhead) {
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    // Fill the frames that the write at 16380 must clear.
    write(kSpeaker, 8188, ramp(8, 100.0f));
    // Frames 16380 to 16387 wrap after four frames to places 0 to 3. Half a ring ahead is 16380 +
    // 8192 - 16384 = 8188, so the eight frames filled above are cleared. The order matters: the
    // write at 8188 itself clears from 16380.
    write(kSpeaker, 16380, ramp(8, 1.0f));

    const std::vector<Float32> wrapped = read(kSpeaker, 16380, 8);
    EXPECT_EQ(wrapped, ramp(8, 1.0f));
    EXPECT_EQ(read(kSpeaker, 8188, 8), std::vector<Float32>(16, 0.0f));
    // What was read is gone.
    EXPECT_EQ(read(kSpeaker, 16380 + kRing, 8), std::vector<Float32>(16, 0.0f));
}

TEST_F(PlugInTest, ClearAheadCoversExactlyTheBufferLength) {
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    write(kSpeaker, 1807, ramp(514, 1.0f)); // frames 1807..2320
    // Clears from 10000 + 8192 - 16384 = 1808 to 2319, one frame inside each end of the ramp
    // above. That ramp has to be written first, as it clears 9999 to 10512 in its turn.
    write(kSpeaker, 10000, ramp(512, 5000.0f));
    const std::vector<Float32> around = read(kSpeaker, 1807, 514);
    EXPECT_EQ(around[0], 1.0f) << "frame 1807 is outside the cleared span";
    EXPECT_EQ(around[2 * 513], 514.0f) << "frame 2320 is outside the cleared span";
    for (UInt32 f = 1; f <= 512; ++f)
        ASSERT_EQ(around[2 * f], 0.0f) << "frame " << 1807 + f;
    // Clearing ahead must leave the frames just written alone.
    EXPECT_EQ(read(kSpeaker, 10000, 512), ramp(512, 5000.0f));
}

TEST_F(PlugInTest, WritesInOneCycleAddUpAndReadsTakeThemOnce) {
    ASSERT_EQ(t->StartIO(driver, kMic, 0), 0);
    write(kMic, 300, {0.25f, -0.5f, 0.125f, 1.0f});
    write(kMic, 300, {0.25f, 0.5f, 0.125f, 1.0f});
    // The values are binary fractions, so their sums are exact. The last one, 2.0, also shows that
    // the sum is not limited to 1.
    EXPECT_EQ(read(kMic, 300, 2), (std::vector<Float32>{0.5f, 0.0f, 0.25f, 2.0f}));
    EXPECT_EQ(read(kMic, 300, 2), std::vector<Float32>(4, 0.0f));
    // The speaker's ring is its own.
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    write(kMic, 40, {1.0f, 1.0f});
    EXPECT_EQ(read(kSpeaker, 40, 1), std::vector<Float32>(2, 0.0f));
}

TEST_F(PlugInTest, TheVolumeScalesWhatTheInputSideHears) {
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    struct Row {
        Float32 scalar, heard;
    };
    // A scalar of 0.5 is heard as 0.125, its cube, and not as half. Each read empties frame 64, so
    // rounds do not add up. At 0 the expected -0.0 compares equal to 0.0.
    for (const Row row : {Row{1.0f, 1.0f}, Row{0.5f, 0.125f}, Row{0.0f, 0.0f}}) {
        ASSERT_EQ(setScalar(5, row.scalar), 0);
        write(kSpeaker, 64, {1.0f, -1.0f});
        EXPECT_EQ(read(kSpeaker, 64, 1), (std::vector<Float32>{row.heard, -row.heard})) << row.scalar;
    }
}

TEST_F(PlugInTest, EmptyReadsAndOtherOperationsChangeNothing) {
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    write(kSpeaker, 10, {7.0f, 8.0f});
    Float32 untouched[2] = {-1.0f, -1.0f};
    // A read of no frames must neither touch the buffer nor empty the ring.
    EXPECT_EQ(io(kSpeaker, kAudioServerPlugInIOOperationReadInput, 0, 10, untouched), 0);
    // A null buffer is accepted with status 0. The read must not use up the frame even though it
    // asks for one.
    EXPECT_EQ(io(kSpeaker, kAudioServerPlugInIOOperationReadInput, 1, 10, nullptr), 0);
    EXPECT_EQ(io(kSpeaker, kAudioServerPlugInIOOperationWriteMix, 1, 10, nullptr), 0);
    EXPECT_EQ(io(kSpeaker, kAudioServerPlugInIOOperationMixOutput, 1, 10, untouched), 0);
    EXPECT_EQ(io(kSpeaker, kAudioServerPlugInIOOperationProcessOutput, 1, 10, untouched), 0);
    EXPECT_EQ(untouched[0], -1.0f);
    // Finding the first write unchanged proves that none of the calls above cleared it or added to
    // it.
    EXPECT_EQ(read(kSpeaker, 10, 1), (std::vector<Float32>{7.0f, 8.0f}));
}

TEST_F(PlugInTest, UnusableSampleTimesCountAsZero) {
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
    const Float64 inf = std::numeric_limits<Float64>::infinity();
    // Each of these must land in frame 0. The read at 0 also empties it, without which the next
    // value would be added to this one.
    for (Float64 bad : {-1.0, -16384.5, -1e300, nan, inf, -inf}) {
        write(kSpeaker, bad, {0.5f, 0.25f});
        EXPECT_EQ(read(kSpeaker, 0, 1), (std::vector<Float32>{0.5f, 0.25f})) << bad;
    }
    // Beyond 64 bits only the place in the ring counts.
    write(kSpeaker, 0x1p70 + 16384.0 * 3, {0.75f, 0.75f});
    // Doubles near 2^70 lie 2^18 apart, so the added 49152 is rounded away. What remains is a
    // multiple of 16384, which is place 0.
    EXPECT_EQ(read(kSpeaker, 0, 1), (std::vector<Float32>{0.75f, 0.75f}));
}

TEST_F(PlugInTest, WillDoOnlyReadAndWriteAlwaysInPlace) {
    struct Row {
        UInt32 operation;
        bool willDo;
    };
    const Row rows[] = {
        {kAudioServerPlugInIOOperationReadInput, true},
        {kAudioServerPlugInIOOperationWriteMix, true},
        {kAudioServerPlugInIOOperationThread, false},
        {kAudioServerPlugInIOOperationCycle, false},
        {kAudioServerPlugInIOOperationConvertInput, false},
        {kAudioServerPlugInIOOperationProcessInput, false},
        {kAudioServerPlugInIOOperationProcessOutput, false},
        {kAudioServerPlugInIOOperationMixOutput, false},
        {kAudioServerPlugInIOOperationProcessMix, false},
        {kAudioServerPlugInIOOperationConvertMix, false},
    };
    for (const Row& row : rows) {
        // 7 is neither true nor false, so an answer left unwritten fails both checks.
        Boolean willDo = 7, inPlace = 7;
        EXPECT_EQ(t->WillDoIOOperation(driver, kMic, 0, row.operation, &willDo, &inPlace), 0);
        EXPECT_EQ(willDo, row.willDo ? 1 : 0) << fourcc(row.operation);
        // In place is reported for declined operations too.
        EXPECT_EQ(inPlace, 1) << fourcc(row.operation);
        // Either answer may be left out by passing null, and the call still succeeds.
        EXPECT_EQ(t->WillDoIOOperation(driver, kMic, 0, row.operation, nullptr, nullptr), 0);
    }
}
