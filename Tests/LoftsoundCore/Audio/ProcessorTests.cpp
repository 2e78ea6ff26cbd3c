/*
 * Checks the processors that change a chunk in place: a test chime that replaces the sound, a gain
 * and mute stage, and a monitor that mixes phone audio in. Chunks filled with one constant value
 * make each effect readable, for instance 1000 from the chunk plus 100 from the phone gives 1100.
 * The stages keep state from chunk to chunk, so the order of the calls within a test matters.
 */
#include "LoftsoundCore/Audio/GainStage.h"
#include "LoftsoundCore/Audio/MicMonitor.h"
#include "LoftsoundCore/Audio/TestChime.h"
#include "LoftsoundCore/Audio/TestTone.h"

#include <gtest/gtest.h>

#include <thread>

#include <cmath>
#include <cstring>

using namespace loftsound;

namespace {

// The index counts samples, not frames: in stereo, frame n has its left sample at 2n and its right
// one at 2n + 1.
int16_t sampleAt(const PCMBuffer& buffer, size_t index) {
    int16_t v;
    std::memcpy(&v, buffer.data() + 2 * index, 2);
    return v;
}

// A stereo buffer whose every sample is `value`.
PCMBuffer constant(size_t bytes, int16_t value) {
    PCMBuffer out(bytes);
    for (size_t i = 0; i + 1 < bytes; i += 2)
        std::memcpy(out.data() + i, &value, 2);
    return out;
}

} // namespace

TEST(TestTone, ChimeIsTwoFadedNotesOnBothChannels) {
    const PCMBuffer chime = TestTone::chime();
    // Two notes of 8640 frames, 180 ms each, at four bytes a frame.
    ASSERT_EQ(chime.size(), 17280u * 4);
    int16_t peak = 0;
    for (size_t frame = 0; frame < 17280; ++frame) {
        const int16_t left = sampleAt(chime, 2 * frame), right = sampleAt(chime, 2 * frame + 1);
        ASSERT_EQ(left, right) << frame;
        peak = std::max<int16_t>(peak, int16_t(std::abs(left)));
    }
    // 0.35 of full scale at most, and the steady part reaches close to it.
    EXPECT_LE(peak, int16_t(0.35 * 32767));
    EXPECT_GE(peak, int16_t(0.34 * 32767));
    // Each note rises over 720 frames and falls over its last 720, so frame 7921 has 8640 - 7921 =
    // 719 steps of the fall left and frame 8639 has one.
    struct Row {
        size_t frame;
        double frequency;
        int note; // frame index within the note
        double envelope;
    } rows[] = {
        {0, 523.25, 0, 0.0}, // both notes start silent
        {8640, 659.25, 0, 0.0},
        {360, 523.25, 360, 0.35 * 360 / 720}, // half-way up the fade in
        {4000, 523.25, 4000, 0.35},           // steady
        {8640 + 7920, 659.25, 7920, 0.35},    // last steady frame
        {8640 + 7921, 659.25, 7921, 0.35 * 719 / 720},
        {8639, 523.25, 8639, 0.35 * 1 / 720}, // last frame of note 1
    };
    for (const auto& r : rows) {
        // The sine's phase starts from zero at each note, hence the index within the note. The
        // cast truncates toward zero, and the comparison is exact.
        const double s = std::sin(2 * M_PI * r.frequency * r.note / 48000.0) * r.envelope;
        EXPECT_EQ(sampleAt(chime, 2 * r.frame), int16_t(s * 32767)) << r.frame;
    }
}

TEST(TestChime, ReplacesTheSoundWhilePlayingThenPadsWithSilence) {
    TestChime chime;
    const PCMBuffer captured = constant(1024, 1234);
    PCMBuffer chunk = captured;
    chime.process(chunk);
    EXPECT_EQ(chunk, captured) << "nothing queued: unchanged";

    chime.play();
    const PCMBuffer sound = TestTone::chime();
    // The chime has 69120 bytes, which is 67.5 chunks of 1024: 67 full ones and a half.
    for (int i = 0; i < 67; ++i) {
        chunk = captured;
        chime.process(chunk);
        ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), sound.begin() + i * 1024)) << "chunk " << i;
    }
    EXPECT_TRUE(chime.isPlaying());
    chunk = captured;
    chime.process(chunk); // the 68th: the last 512 chime bytes, then silence
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + 512, sound.end() - 512));
    EXPECT_TRUE(std::all_of(chunk.begin() + 512, chunk.end(), [](uint8_t b) { return b == 0; }));
    // Playing ends with the chunk that takes the last chime bytes, although half of that chunk was
    // padding.
    EXPECT_FALSE(chime.isPlaying());
    chunk = captured;
    chime.process(chunk);
    EXPECT_EQ(chunk, captured) << "the 69th is the captured sound again";
}

TEST(TestChime, ANewChimeRestartsOneStillPlaying) {
    TestChime chime;
    chime.play(constant(4000, 7));
    PCMBuffer chunk = constant(3000, 1);
    chime.process(chunk);
    // 1000 bytes of the first sound are still unplayed here. They must be discarded, not played
    // after the new sound.
    chime.play(constant(2000, 9));
    // The chunk still holds the 7s of the first pass, so the zeros checked below prove that the
    // tail is overwritten.
    chime.process(chunk);
    EXPECT_EQ(PCMBuffer(chunk.begin(), chunk.begin() + 2000), constant(2000, 9));
    EXPECT_TRUE(std::all_of(chunk.begin() + 2000, chunk.end(), [](uint8_t b) { return b == 0; }));
}

TEST(GainStage, AppliesTheCurrentSetting) {
    struct Case {
        const char* why;
        GainSetting setting;
        int16_t in, out;
    } cases[] = {
        {"defaults leave the sound alone", GainSetting{}, -12345, -12345},
        {"half", {0.5f, false}, -3, -1},
        {"boost clamps", {4.0f, false}, 10000, 32767},
        {"muted", {1.0f, true}, 12345, 0},
    };
    for (const auto& c : cases) {
        GainStage stage;
        stage.setSetting(c.setting);
        EXPECT_EQ(stage.setting().gain, c.setting.gain);
        PCMBuffer chunk = constant(16, c.in);
        stage.process(chunk);
        EXPECT_EQ(chunk, constant(16, c.out)) << c.why;
    }
}

TEST(GainStage, GainAndMuteChangedAtOnceFromTwoThreadsBothHold) {
    // Read-modify-write of the whole setting from two threads would let one change undo the other.
    for (int round = 0; round < 200; ++round) {
        // A fresh stage starts from the defaults, so a gain or mute seen at the end must come from
        // this round. Many rounds give the two threads more chances to overlap.
        GainStage stage;
        std::thread gain([&] { stage.setGain(0.25f); });
        std::thread mute([&] { stage.setMuted(true); });
        gain.join();
        mute.join();
        EXPECT_EQ(stage.setting().gain, 0.25f);
        EXPECT_TRUE(stage.setting().muted);
    }
}

// phone() queues microphone audio and run() sends one chunk through the monitor. With the default
// values a result of 1000 means nothing was mixed and 1100 means the phone was added.
class MicMonitorTest : public ::testing::Test {
protected:
    MicMonitor monitor;
    void phone(size_t bytes, int16_t value = 100) { monitor.micRing().write(constant(bytes, value)); }
    PCMBuffer run(size_t bytes, int16_t value = 1000) {
        PCMBuffer chunk = constant(bytes, value);
        monitor.process(chunk);
        return chunk;
    }
};

TEST_F(MicMonitorTest, WaitsForACushionAndReArmsWhenShort) {
    monitor.setEnabled(true);
    phone(4000);
    EXPECT_EQ(run(1024), constant(1024, 1000)) << "4000 bytes are below the cushion";
    // Nothing is taken from the ring while the cushion builds up.
    EXPECT_EQ(monitor.micRing().available(), 4000);

    phone(3680); // 7680: the cushion
    // The cushion of 7680 bytes, 40 ms, is needed only to begin. Taking 4096 leaves 3584, and the
    // next chunk is still mixed although that is below the cushion.
    EXPECT_EQ(run(4096), constant(4096, 1100));
    // 3584 left: this chunk mixes what there is and re-arms the cushion.
    PCMBuffer shortMix = run(4096);
    EXPECT_EQ(PCMBuffer(shortMix.begin(), shortMix.begin() + 3584), constant(3584, 1100));
    EXPECT_EQ(PCMBuffer(shortMix.begin() + 3584, shortMix.end()), constant(512, 1000));

    phone(4000);
    // The short mix emptied the ring, so 4000 bytes are again too few until the next 3680 complete
    // the cushion.
    EXPECT_EQ(run(1024), constant(1024, 1000)) << "re-armed: waits for 7680 again";
    phone(3680);
    EXPECT_EQ(run(1024), constant(1024, 1100));
}

TEST_F(MicMonitorTest, OffClearsWaitingPhoneAudioAndPassesTheSound) {
    monitor.setEnabled(true);
    phone(8000);
    EXPECT_EQ(run(1024), constant(1024, 1100));
    monitor.setEnabled(false);
    EXPECT_EQ(run(1024), constant(1024, 1000));
    // 6976 bytes were waiting when the monitor was switched off; after one chunk has passed
    // through they are gone, so old speech cannot be heard later.
    EXPECT_EQ(monitor.micRing().available(), 0);

    // Back on: the cushion is needed again, even though phone audio arrives.
    monitor.setEnabled(true);
    phone(1024);
    EXPECT_EQ(run(1024), constant(1024, 1000));
}

TEST_F(MicMonitorTest, MutedOutputLeavesOnlyThePhone) {
    GainStage output;
    output.setSetting({1.0f, true});
    monitor.setEnabled(true);
    phone(8000, -777);
    PCMBuffer chunk = constant(2048, 30000);
    // Gain runs before the monitor: 30000 is muted to 0 and -777 is then added. In the reverse
    // order the mute would silence the phone too.
    output.process(chunk);
    monitor.process(chunk);
    EXPECT_EQ(chunk, constant(2048, -777));
}
