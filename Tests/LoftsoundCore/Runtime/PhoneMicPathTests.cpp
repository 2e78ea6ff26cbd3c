// The phone-microphone path runs on the WebRTC playout thread too, so it must not allocate: this
// executable counts the allocations of the thread under test with its own operator new.
#include "LoftsoundCore/Audio/ByteRing.h"
#include "LoftsoundCore/Audio/GainStage.h"
#include "LoftsoundCore/Audio/MicMonitor.h"
#include "LoftsoundCore/Runtime/RuntimeRun.h"

#include "Support/CountedAllocations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {
using loftsound::test::allocations;
using loftsound::test::counting;
} // namespace

namespace loftsound {
namespace {

std::vector<int16_t> samples(ByteRing& ring) {
    std::vector<int16_t> out(size_t(ring.available() / 2));
    ring.read(reinterpret_cast<uint8_t*>(out.data()), int64_t(out.size() * 2));
    return out;
}

TEST(PhoneMicPath, TurnsAnyFrameToStereoThroughTheGainWithoutAllocating) {
    auto counters = std::make_shared<PhoneMicCounters>();
    const PhoneMicPath path{std::make_shared<GainStage>(), std::make_shared<MicMonitor>(),
                            std::make_shared<ByteRing>(96000), counters};
    path.level->setGain(0.5f);
    path.monitor->setEnabled(true);

    // A WebRTC block (480 samples), a WebSocket frame longer than the path's piece, an odd byte.
    for (const size_t monoSamples : {480u, 1000u, 1u}) {
        std::vector<int16_t> mono(monoSamples);
        for (size_t i = 0; i < monoSamples; ++i)
            mono[i] = int16_t(i % 2 ? -4000 : int(i));
        std::vector<uint8_t> bytes(monoSamples * 2 + 1, 0x7f);
        std::memcpy(bytes.data(), mono.data(), monoSamples * 2);
        counters->bytes = 0;

        counting() = true;
        allocations() = 0;
        path(bytes);
        counting() = false;
        EXPECT_EQ(allocations(), 0) << monoSamples << " samples";

        EXPECT_EQ(counters->bytes.load(), monoSamples * 4);
        for (ByteRing* ring : {path.ring.get(), &path.monitor->micRing()}) {
            const auto stereo = samples(*ring);
            ASSERT_EQ(stereo.size(), monoSamples * 2);
            for (size_t i = 0; i < monoSamples; ++i) {
                ASSERT_EQ(stereo[2 * i], mono[i] / 2) << i;
                ASSERT_EQ(stereo[2 * i + 1], mono[i] / 2) << i;
            }
        }
    }
    EXPECT_EQ(counters->peak.load(), 2000);
}

} // namespace
} // namespace loftsound
