#include "LoftsoundCore/Sync/SyncHistory.h"
#include "LoftsoundCore/Sync/SyncStampClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

using namespace loftsound;

namespace {

// A frame whose single byte names it, so that lists compare by their names.
SyncBytes frame(int name) {
    return std::make_shared<const std::vector<uint8_t>>(1, uint8_t(name));
}

std::vector<int> names(const std::vector<SyncBytes>& frames) {
    std::vector<int> out;
    for (const auto& f : frames)
        out.push_back(f->at(0));
    return out;
}

} // namespace

TEST(SyncHistory, AudioListsKeepTheLast62Seconds) {
    SyncHistory history(62000);
    history.remember("pcm", 0, frame(1));
    history.remember("pcm", 1000, frame(2));
    history.remember("aac", 0, frame(3));
    history.remember("pcm", 62000, frame(4));
    EXPECT_EQ(names(history.backlog("pcm", -1)), (std::vector<int>{1, 2, 4}))
        << "exactly 62000 ms older stays";
    history.remember("pcm", 62000.5, frame(5));
    EXPECT_EQ(names(history.backlog("pcm", -1)), (std::vector<int>{2, 4, 5})) << "older goes";
    EXPECT_EQ(names(history.backlog("aac", -1)), (std::vector<int>{3})) << "lists trim on their own";
    EXPECT_EQ(names(history.backlog("opus", -1)), (std::vector<int>{2, 4, 5})) << "not aac: the PCM list";
}

TEST(SyncHistory, BacklogStartsAtTheFirstFrameAtOrAfterFrom) {
    SyncHistory history(62000);
    for (int i = 0; i < 5; ++i)
        history.remember("pcm", 100.0 * i, frame(i));
    struct Row {
        double from;
        std::vector<int> expected;
    };
    for (const auto& row :
         std::vector<Row>{{401, {}}, {-50, {0, 1, 2, 3, 4}}, {200, {2, 3, 4}}, {150, {2, 3, 4}}}) {
        EXPECT_EQ(names(history.backlog("pcm", row.from)), row.expected) << "from " << row.from;
    }
}

TEST(SyncHistory, StampsThatGoBackAreStillTrimmedAndServedInOrder) {
    SyncHistory history(1000);
    history.remember("pcm", 5000, frame(1));
    history.remember("pcm", 200, frame(2)); // the time line jumped back
    history.remember("pcm", 250, frame(3));
    EXPECT_EQ(names(history.backlog("pcm", 220)), (std::vector<int>{1, 2, 3}))
        << "the first entry at or after fromMs and all after it";
    history.remember("pcm", 5500, frame(4));
    EXPECT_EQ(history.counts().pcm, 4u) << "the oldest entry is within the cutoff: nothing goes";
    history.remember("pcm", 6100, frame(5));
    EXPECT_EQ(names(history.backlog("pcm", 0)), (std::vector<int>{4, 5}))
        << "every entry below the cutoff goes";
}

TEST(SyncHistory, VideoKeepsAKeyframeBeforeEveryJoiner) {
    SyncHistory history(0);
    EXPECT_TRUE(history.videoBacklog(1000).empty());
    history.rememberVideo(0, frame(1), true, -2500);
    history.rememberVideo(100, frame(2), false, -2400);
    history.rememberVideo(200, frame(3), true, -2300);
    history.rememberVideo(300, frame(4), false, -2200);
    EXPECT_EQ(names(history.videoBacklog(250)), (std::vector<int>{3, 4})) << "newest key at or before fromMs";
    EXPECT_EQ(names(history.videoBacklog(-10)), (std::vector<int>{1, 2, 3, 4})) << "else the oldest key";
    history.rememberVideo(2700, frame(5), false, 200);
    EXPECT_EQ(names(history.videoBacklog(-10)), (std::vector<int>{3, 4, 5}))
        << "everything before the newest key at or before keepFromMs goes";
    history.rememberVideo(2800, frame(6), false, 100);
    EXPECT_EQ(history.counts().video, 4u) << "without a key at or before keepFromMs nothing goes";
}

TEST(SyncHistory, VideoWithoutKeyframesDoesNotGrowWithoutEnd) {
    SyncHistory history(0);
    for (int i = 0; i < 100; ++i)
        history.rememberVideo(i * 10.0, frame(i), false, i * 10.0 - 2500);
    EXPECT_EQ(history.counts().video, 0u) << "frames before any keyframe are never replayed";
    history.rememberVideo(0, frame(1), true, -2500);
    for (int i = 1; i <= 800; ++i)
        history.rememberVideo(i * 100.0, frame(2), false, i * 100.0 - 2500);
    EXPECT_TRUE(history.videoBacklog(1e9).empty()) << "a key further back than the bound is let go";
    EXPECT_EQ(history.counts().video, 0u);
}

TEST(SyncHistory, ReferencePacketTakes40ChunksFrom100Back) {
    SyncHistory history(62000);
    EXPECT_FALSE(history.referencePacket());
    const auto chunk = [](int i) { return std::make_shared<const std::vector<uint8_t>>(4, uint8_t(i)); };
    for (int i = 1; i <= 30; ++i)
        history.rememberReference(i * 10.0, chunk(i));
    auto packet = history.referencePacket();
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 16u + 30 * 4) << "fewer than 100: all from the oldest";
    const auto header = SyncWire::readHeader(packet->data(), packet->size());
    EXPECT_EQ(header->type, SyncPacketType::reference);
    EXPECT_EQ(header->stampMs, 10.0);

    for (int i = 31; i <= 201; ++i)
        history.rememberReference(i * 10.0, chunk(i));
    EXPECT_EQ(history.counts().reference, 200u) << "the 201st pushed out the oldest";
    packet = history.referencePacket();
    ASSERT_EQ(packet->size(), 16u + 40 * 4);
    // Stored now: chunks 2 ... 201; 100 back from the newest is chunk 102 (the 101st stored).
    EXPECT_EQ(SyncWire::readHeader(packet->data(), 16)->stampMs, 1020.0);
    EXPECT_EQ((*packet)[16], 102);
    EXPECT_EQ(packet->back(), 141);

    history.clear();
    EXPECT_TRUE(history.referencePacket()) << "clear keeps the reference chunks";
}

TEST(SyncHistory, ClearEmptiesTheFrameLists) {
    SyncHistory history(62000);
    history.remember("pcm", 1, frame(1));
    history.remember("aac", 1, frame(1));
    history.rememberVideo(1, frame(1), true, 0);
    history.clear();
    const auto counts = history.counts();
    EXPECT_EQ(counts.pcm + counts.aac + counts.video, 0u);
}

// ---- Stamp clock ----------------------------------------------------------------------------------

TEST(SyncStampClock, ContiguousChunksGetContiguousStamps) {
    SyncStampClock clock;
    const double period = 256.0 / 48.0;
    const double first = 10000;
    for (int i = 0; i < 1000; ++i) {
        const double stamp = clock.stamp(256, first + i * period);
        ASSERT_NEAR(stamp, first - period + i * period, 1e-6) << "chunk " << i;
    }
}

TEST(SyncStampClock, JitterMovesTheLineByItsShare) {
    struct Row {
        const char* why;
        double offset; // from the predicted hand-over
        double expected;
    };
    for (const auto& row : std::vector<Row>{{"10 ms late", 10, 0.01},
                                            {"10 ms early", -10, -0.1},
                                            {"80 ms late is inside", 80, 0.08},
                                            {"80 ms early is inside", -80, -0.8},
                                            {"on time", 0, 0}}) {
        SyncStampClock clock; // 48-frame chunks last exactly 1 ms
        clock.stamp(48, 1000);
        const double predicted = *clock.nextStartMs();
        EXPECT_NEAR(clock.stamp(48, predicted + 1 + row.offset) - predicted, row.expected, 1e-9) << row.why;
        EXPECT_EQ(clock.outliersInRow(), 0) << row.why;
    }
    SyncStampClock clock;
    clock.stamp(48, 1000);
    clock.stamp(48, 1000 + 1 + 80.5);
    EXPECT_EQ(clock.outliersInRow(), 1) << "beyond 80 ms";
}

TEST(SyncStampClock, JumpsAfterARunOfOutliers) {
    const double period = 256.0 / 48.0;
    // A 1 s gap: 399 late chunks keep contiguous stamps, the 400th takes its measured start.
    SyncStampClock clock;
    std::vector<double> jumps;
    clock.onJump = [&](double ms) { jumps.push_back(ms); };
    double handOver = 5000;
    double expected = clock.stamp(256, handOver) + period;
    handOver += 1000;
    for (int i = 1; i < 400; ++i) {
        handOver += period;
        ASSERT_NEAR(clock.stamp(256, handOver), expected, 1e-6) << "late outlier " << i;
        expected += period;
    }
    EXPECT_TRUE(jumps.empty());
    handOver += period;
    EXPECT_NEAR(clock.stamp(256, handOver), handOver - period, 1e-9);
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_NEAR(jumps[0], handOver - period - expected, 1e-6);

    // Five early chunks in a row: the fifth jumps.
    SyncStampClock early;
    early.onJump = [&](double ms) { jumps.push_back(ms); };
    early.stamp(256, 5000);
    for (int i = 1; i <= 4; ++i)
        early.stamp(256, 5000 - 200 + i * period);
    EXPECT_EQ(early.outliersInRow(), 4);
    EXPECT_NEAR(early.stamp(256, 5000 - 200 + 5 * period), 5000 - 200 + 4 * period, 1e-9);
    EXPECT_EQ(jumps.size(), 2u);
    EXPECT_EQ(early.outliersInRow(), 0);
}

namespace {

// A capture and a sender as the engine runs them: the capture delivers a buffer of `bufferFrames`
// every buffer's time from host time 10000 on, gapless except for `gaps` (from, length: nothing is
// captured for that long); a buffer whose end falls in a `held` span (from, until) reaches the sender
// only at its end, as on a busy machine; the sender drains what has come in chunks of at most 4096
// frames, 0.02 ms apart. Every chunk goes through `settle` and, when it passes, `stamp`; the
// result is the stamped chunks' stamps against where their sound really began, and the jumps.
struct SenderRun {
    int bufferFrames = 256;
    std::vector<std::pair<double, double>> held = {};
    std::vector<std::pair<double, double>> gaps = {};
    double untilMs = 16000;

    struct Stamped {
        double stampMs, trueStartMs, handOverMs;
    };
    std::vector<Stamped> stamped = {};
    std::vector<double> jumps = {};
    double firstHandOverMs = NAN;

    void run() {
        SyncStampClock clock;
        clock.onJump = [this](double ms) { jumps.push_back(ms); };
        const double bufferMs = bufferFrames / 48.0;
        struct Buffer {
            double startMs, deliveredMs;
        };
        std::vector<Buffer> buffers;
        for (double start = 10000, shift = 0; start + shift + bufferMs < untilMs; start += bufferMs) {
            for (const auto& [from, length] : gaps)
                if (start + shift < from && start + shift + bufferMs >= from) shift += length;
            const double end = start + shift + bufferMs;
            double delivered = end;
            for (const auto& [from, until] : held)
                if (end >= from && end < until) delivered = until;
            buffers.push_back({start + shift, delivered});
        }
        // The sender wakes at each delivery and takes everything delivered by then.
        size_t next = 0;
        while (next < buffers.size()) {
            const double wake = buffers[next].deliveredMs;
            std::vector<double> starts; // each frame's true start, in order
            while (next < buffers.size() && buffers[next].deliveredMs <= wake) {
                for (int f = 0; f < bufferFrames; ++f)
                    starts.push_back(buffers[next].startMs + f / 48.0);
                ++next;
            }
            double handOver = wake;
            for (size_t at = 0; at < starts.size(); at += 4096) {
                const auto frames = int64_t(std::min<size_t>(4096, starts.size() - at));
                handOver += 0.02;
                if (std::isnan(firstHandOverMs)) firstHandOverMs = handOver;
                if (clock.settle(frames, handOver))
                    stamped.push_back({clock.stamp(frames, handOver), starts[at], handOver});
            }
        }
    }
};

} // namespace

TEST(SyncStampClock, TheFirstHalfSecondPlacesTheTimeLineWhateverReachesTheSenderLate) {
    struct Case {
        const char* what;
        SenderRun run;
        size_t jumps = 0;
    };
    const Case cases[] = {
        {"a quiet start", {256}},
        {"the first 1.5 s held, then drained in a burst of large chunks", {256, {{0, 11500}}}},
        {"the first 0.4 s held, and again 100 ms at 0.3 s after it", {256, {{0, 10400}, {10650, 10750}}}},
        {"held at the very end of the half second",
         {256, {{0, 10200}, {10690, 10840}, {10840.5, 11100}}}},
        {"large capture buffers (200 ms), drained as 85 + 85 + 30 ms", {9600}},
        {"large capture buffers, held at the start", {9600, {{0, 11000}}}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        c.run.run();
        EXPECT_EQ(c.run.jumps.size(), c.jumps);
        ASSERT_FALSE(c.run.stamped.empty());
        EXPECT_GE(c.run.stamped.front().handOverMs - c.run.firstHandOverMs, SyncStampClock::settleMs);
        EXPECT_LT(c.run.stamped.front().handOverMs - c.run.firstHandOverMs, SyncStampClock::settleMs + 200);
        // Contiguous stamps where the sound really began: the capture's own lateness (a buffer is
        // handed over once it is whole) is not taken for the time line's.
        double worst = 0;
        for (size_t i = 0; i < c.run.stamped.size(); ++i) {
            worst = std::max(worst, std::abs(c.run.stamped[i].stampMs - c.run.stamped[i].trueStartMs));
        }
        EXPECT_LT(worst, 2.0) << "stamped this far from where the sound began";
    }
}

TEST(SyncStampClock, ACaptureRestartAfterTheStartStillJumps) {
    // Held at the start and drained in a burst, then a second of nothing captured: the start makes
    // no jump, the restart makes one, once its 400 late chunks have passed.
    SenderRun run{256, {{0, 11000}}, {{13000, 1000}}, 18000};
    run.run();
    ASSERT_EQ(run.jumps.size(), 1u);
    EXPECT_NEAR(run.jumps[0], 1000, 1);
    EXPECT_NEAR(run.stamped.back().stampMs, run.stamped.back().trueStartMs, 2.0);
}

TEST(SyncStampClock, OutliersOfBothSignsCountAsOneRun) {
    const double period = 256.0 / 48.0;
    SyncStampClock clock;
    int jumps = 0;
    clock.onJump = [&](double) { ++jumps; };
    clock.stamp(256, 0);
    for (int i = 1; i <= 4; ++i)
        clock.stamp(256, i * period + 500); // late outliers
    EXPECT_EQ(jumps, 0);
    clock.stamp(256, 5 * period - 500); // early: the run is already five long
    EXPECT_EQ(jumps, 1);
}

TEST(SyncStampClock, AHandOverTimeThatIsNotFiniteFollowsThePreviousChunk) {
    SyncStampClock clock;
    EXPECT_EQ(clock.stamp(48, NAN), 0.0);
    EXPECT_EQ(clock.stamp(48, INFINITY), 1.0);
    EXPECT_TRUE(std::isfinite(*clock.nextStartMs()));
}
