// A running device keeps time with the host clock: slow (ten seconds), so labelled integration.

#include "HALFixture.h"

#include "LoftsoundPlatform/HostClock.h"

#include <algorithm>
#include <atomic>

using namespace loftsound;
using namespace loftsound::test;

// Compares the device's sample times with host clock readings taken inside the callback. Sample
// times must advance by exactly one buffer each time; the rate is then worked out from how far the
// callbacks drift from that time line.
TEST_F(HALTest, DeliversFortyEightThousandFramesASecondOneCallbackPerBuffer) {
    constexpr UInt32 kFrames = 256;
    constexpr int kMax = 4000; // more than 10 s of 5.33 ms callbacks
    ASSERT_EQ(hal->setBufferFrameSize(speaker, kFrames), 0);
    struct Log {
        std::atomic<int> calls{0};
        Float64 sample[kMax];
        UInt64 wall[kMax];
        std::atomic<bool> wrongSize{false};
    };
    auto log = std::make_unique<Log>();
    Log* l = log.get();
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(hal->createIOProc(
                  speaker,
                  [l](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* in,
                      const AudioTimeStamp& t, AudioBufferList*, const AudioTimeStamp&) {
                      const int k = l->calls.load();
                      if (k >= kMax) return;
                      if (in->mBuffers[0].mDataByteSize != kFrames * 8) l->wrongSize = true;
                      l->sample[k] = t.mSampleTime;
                      l->wall[k] = HostClock::nowTicks();
                      l->calls++;
                  },
                  proc),
              0);
    const UInt64 start = HostClock::nowTicks();
    ASSERT_EQ(hal->start(speaker, proc), 0);
    // The wait is measured on the clock used in the callback, whose ticks are treated as
    // nanoseconds throughout: 10,000,000,000 of them are ten seconds.
    ASSERT_TRUE(eventually([&] { return HostClock::nowTicks() - start >= 10'000'000'000ull; },
                           std::chrono::seconds(30)));
    ASSERT_EQ(hal->destroyIOProc(speaker, proc), 0);

    const int n = l->calls.load();
    // Ten seconds at 187.5 callbacks a second give about 1875. The floor also keeps the two
    // windows of 200 callbacks below from overlapping.
    ASSERT_GT(n, 1500);
    EXPECT_FALSE(l->wrongSize);
    for (int k = 1; k < n; ++k)
        ASSERT_EQ(l->sample[k], l->sample[k - 1] + kFrames)
            << "callback " << k << " of " << n << ", " << (l->wall[k] - l->wall[k - 1]) / 1e6
            << " ms after the last";
    // The lag of each callback behind the device's own time line; its drift over the run is the
    // rate error. The smallest lags at each end are least disturbed by scheduling.
    auto lag = [&](int k) {
        // Callback 100 is due 25600 / 48000 = 533.33 ms after the first; if it came at 533.90 ms,
        // its lag is 0.57 ms.
        return double(l->wall[k]) / 1e9 - double(l->wall[0]) / 1e9 - (l->sample[k] - l->sample[0]) / 48000.0;
    };
    std::vector<double> early, late;
    for (int k = 0; k < 200; ++k)
        early.push_back(lag(k));
    for (int k = n - 200; k < n; ++k)
        late.push_back(lag(k));
    const double seconds = (l->sample[n - 1] - l->sample[0]) / 48000.0;
    const double drift =
        *std::min_element(late.begin(), late.end()) - *std::min_element(early.begin(), early.end());
    // The time really taken is the nominal time plus the drift. For 480000 frames, nominally 10 s,
    // a drift of 10 ms gives 480000 / 10.01 = 47952, about the edge of the tolerance of 0.1
    // percent.
    const double rate = (l->sample[n - 1] - l->sample[0]) / (seconds + drift);
    EXPECT_NEAR(rate, 48000.0, 48.0) << "over " << seconds << " s, " << n << " callbacks, drift "
                                     << drift * 1e3 << " ms";
    RecordProperty("framesPerSecond", std::to_string(rate));
    // Recorded but not asserted, since a single long gap depends on how the machine schedules the
    // thread.
    UInt64 longest = 0;
    for (int k = 1; k < n; ++k) longest = std::max<UInt64>(longest, l->wall[k] - l->wall[k - 1]);
    RecordProperty("longestGapMs", std::to_string(longest / 1e6));
}
