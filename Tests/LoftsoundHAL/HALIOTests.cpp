// I/O procedures on the plug-in's devices: the loopback, starting, stopping and destroying.

#include "HALFixture.h"

#include "LoftsoundPlatform/HostClock.h"

#include <atomic>
#include <cmath>
#include <cstring>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// Samples are interleaved stereo Float32, so a frame takes 8 bytes and a buffer 256 * 8 = 2048
// bytes.
constexpr UInt32 kFrames = 256;
constexpr double kPi = 3.14159265358979323846;

// What a tone procedure saw, kept in fixed arrays so the I/O thread never allocates.
struct ToneRecord {
    static constexpr int kCycles = 40;
    // Serves as the index of the next free slot and as the signal to the test thread. The
    // procedure raises it after filling the slot, so a count of k means that slots 0 to k - 1 are
    // complete.
    std::atomic<int> calls{0};
    Float64 inputTime[kCycles] = {};
    Float64 outputTime[kCycles] = {};
    Float32 input[kCycles][kFrames * 2] = {};
    Float32 output[kCycles][kFrames * 2] = {};
    // Raised on the I/O thread and checked on the test thread once the procedure has been
    // destroyed.
    std::atomic<bool> negativeTime{false};
    std::atomic<bool> wrongShape{false};
};

} // namespace

TEST_F(HALTest, AToneWrittenToTheOutputReturnsOnTheInputOneBufferLaterScaledByTheVolumeCubed) {
    ASSERT_EQ(hal->setBufferFrameSize(speaker, kFrames), 0);
    ASSERT_EQ(setScalar(speaker, 0.8f), 0);
    auto record = std::make_unique<ToneRecord>();
    // The procedure holds this plain pointer, so the record has to outlive it; destroyIOProc comes
    // before the record goes out of scope. The record is about 160 KB, hence the heap.
    ToneRecord* r = record.get();
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(hal->createIOProc(
                  speaker,
                  [r](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* in,
                      const AudioTimeStamp& inTime, AudioBufferList* out, const AudioTimeStamp& outTime) {
                      const int k = r->calls.load();
                      // Cycles go on after the last slot is filled, until stop takes effect, and
                      // must not write past the arrays.
                      if (k >= ToneRecord::kCycles) return;
                      if (inTime.mSampleTime < 0 || outTime.mSampleTime < 0) r->negativeTime = true;
                      if (!in || !out || in->mNumberBuffers != 1 || out->mNumberBuffers != 1 ||
                          in->mBuffers[0].mDataByteSize != kFrames * 8 ||
                          out->mBuffers[0].mDataByteSize != kFrames * 8) {
                          // A malformed cycle still counts, so the test goes on to report the
                          // wrong shape instead of waiting for cycles that never add up.
                          r->wrongShape = true;
                          r->calls++;
                          return;
                      }
                      r->inputTime[k] = inTime.mSampleTime;
                      r->outputTime[k] = outTime.mSampleTime;
                      std::memcpy(r->input[k], in->mBuffers[0].mData, kFrames * 8);
                      auto* samples = static_cast<Float32*>(out->mBuffers[0].mData);
                      for (UInt32 f = 0; f < kFrames; ++f) {
                          // The phase comes from the output sample time, not from a running
                          // counter, so the tone stays continuous from one buffer to the next:
                          // frame 0 of the buffer at 256 is taken at t = 256 / 48000.
                          const double t = (outTime.mSampleTime + f) / 48000.0;
                          const Float32 v = Float32(0.5 * std::sin(2 * kPi * 1000.0 * t));
                          samples[2 * f] = v;
                          // The right channel is the left one inverted, so swapped or summed
                          // channels would fail the comparison below.
                          samples[2 * f + 1] = -v;
                      }
                      std::memcpy(r->output[k], samples, kFrames * 8);
                      r->calls++;
                  },
                  proc),
              0);
    ASSERT_EQ(hal->start(speaker, proc), 0);
    EXPECT_EQ(hal->uint32(speaker, kAudioDevicePropertyDeviceIsRunning), 1u);
    ASSERT_TRUE(eventually([&] { return r->calls.load() >= ToneRecord::kCycles; }));
    // The arrays are not atomic; the checks below read them after the procedure has been stopped
    // and destroyed.
    ASSERT_EQ(hal->stop(speaker, proc), 0);
    ASSERT_EQ(hal->destroyIOProc(speaker, proc), 0);
    EXPECT_EQ(hal->uint32(speaker, kAudioDevicePropertyDeviceIsRunning), 0u);

    EXPECT_FALSE(r->negativeTime);
    EXPECT_FALSE(r->wrongShape);
    EXPECT_EQ(r->inputTime[0], 0.0);
    // 0.8 cubed is 0.512, so the tone's peak of 0.5 should come back as 0.256.
    const Float32 gain = 0.8f * 0.8f * 0.8f;
    for (int k = 1; k < ToneRecord::kCycles; ++k) {
        SCOPED_TRACE("cycle " + std::to_string(k));
        // One callback per buffer, and what was written at the last output time is read now.
        ASSERT_EQ(r->inputTime[k], r->inputTime[k - 1] + kFrames);
        // Cycle 0 reads at 0 and writes at 256, cycle 1 reads at 256 and writes at 512, and so on:
        // the input of cycle k is the output of cycle k - 1.
        ASSERT_EQ(r->inputTime[k], r->outputTime[k - 1]);
        ASSERT_EQ(r->outputTime[k], r->inputTime[k] + kFrames);
        // The comparison alone would also accept silence against silence, so each cycle must carry
        // some signal too.
        double energy = 0;
        for (UInt32 i = 0; i < kFrames * 2; ++i) {
            ASSERT_NEAR(r->input[k][i], r->output[k - 1][i] * gain, 1e-6f) << "sample " << i;
            energy += r->input[k][i] * r->input[k][i];
        }
        EXPECT_GT(energy, 0.0);
    }
    // The first cycle hears nothing: nothing was written before it.
    for (UInt32 i = 0; i < kFrames * 2; ++i)
        ASSERT_EQ(r->input[0][i], 0.0f);
}

// Both procedures write 0.25 to each sample, so the loopback has to return 0.5. Reading 0.25 would
// mean that one had overwritten the other. Both values are exact in binary floating point, which
// is why the check can use plain inequality.
TEST_F(HALTest, TwoProceduresOnOneDeviceAreMixed) {
    ASSERT_EQ(hal->setBufferFrameSize(mic, 128), 0);
    std::atomic<int> checked{0}, wrong{0}, bCalls{0};
    auto writer = [](AudioObjectID, const AudioTimeStamp&, const AudioBufferList*, const AudioTimeStamp&,
                     AudioBufferList* out, const AudioTimeStamp&) {
        auto* s = static_cast<Float32*>(out->mBuffers[0].mData);
        for (UInt32 i = 0; i < out->mBuffers[0].mDataByteSize / 4; ++i)
            s[i] = 0.25f;
    };
    AudioDeviceIOProcID a = 0, b = 0;
    ASSERT_EQ(hal->createIOProc(mic, writer, a), 0);
    ASSERT_EQ(hal->createIOProc(
                  mic,
                  [&](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* in,
                      const AudioTimeStamp& t, AudioBufferList* out, const AudioTimeStamp&) {
                      // Reuses the first procedure's body. It looks at the output list alone, so
                      // the other arguments are just placeholders.
                      writer(0, t, in, t, out, t);
                      // Its first cycle hears only what came before it started.
                      if (bCalls++ == 0) return;
                      const auto* s = static_cast<const Float32*>(in->mBuffers[0].mData);
                      for (UInt32 i = 0; i < in->mBuffers[0].mDataByteSize / 4; ++i)
                          if (s[i] != 0.5f) ++wrong;
                      ++checked;
                  },
                  b),
              0);
    ASSERT_EQ(hal->start(mic, a), 0);
    ASSERT_EQ(hal->start(mic, b), 0);
    ASSERT_TRUE(eventually([&] { return checked.load() >= 10; }));
    ASSERT_EQ(hal->destroyIOProc(mic, a), 0);
    ASSERT_EQ(hal->destroyIOProc(mic, b), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HALTest, StoppingAndDestroyingWhileRunningIsClean) {
    // Even rounds stop the speaker's procedure before destroying it and odd rounds destroy it
    // while started; the microphone's is destroyed while started in each round. Repeating on the
    // same devices also shows that they can be started again afterwards.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        struct State {
            std::atomic<int> calls{0};
            std::atomic<bool> gone{false};
            std::atomic<bool> calledAfterDestroy{false};
        };
        // Captured by value as a shared pointer, so a callback arriving after the destroy would
        // still find live state in which to record itself.
        auto state = std::make_shared<State>();
        AudioDeviceIOProcID procs[2] = {};
        const AudioObjectID devices[2] = {speaker, mic};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(hal->setBufferFrameSize(devices[i], 64), 0);
            ASSERT_EQ(hal->createIOProc(
                          devices[i],
                          [state](AudioObjectID, const AudioTimeStamp&, const AudioBufferList*,
                                  const AudioTimeStamp&, AudioBufferList*, const AudioTimeStamp&) {
                              if (state->gone) state->calledAfterDestroy = true;
                              state->calls++;
                          },
                          procs[i]),
                      0);
            ASSERT_EQ(hal->start(devices[i], procs[i]), 0);
        }
        // Both devices raise the same counter, so the six calls may be split between them in any
        // way.
        ASSERT_TRUE(eventually([&] { return state->calls.load() >= 6; }));
        if (round % 2 == 0) { // else destroyed while started
            ASSERT_EQ(hal->stop(speaker, procs[0]), 0);
        }
        ASSERT_EQ(hal->destroyIOProc(speaker, procs[0]), 0);
        ASSERT_EQ(hal->destroyIOProc(mic, procs[1]), 0);
        state->gone = true;
        // Taken after both destroys have returned. A later callback would show up either through
        // the flag or as a changed count at the end of the round.
        const int calls = state->calls.load();
        EXPECT_EQ(hal->destroyIOProc(mic, procs[1]), kAudioHardwareIllegalOperationError);
        EXPECT_EQ(hal->start(mic, procs[1]), kAudioHardwareIllegalOperationError);
        EXPECT_EQ(hal->uint32(speaker, kAudioDevicePropertyDeviceIsRunning), 0u);
        EXPECT_EQ(hal->uint32(mic, kAudioDevicePropertyDeviceIsRunning), 0u);
        EXPECT_FALSE(state->calledAfterDestroy);
        EXPECT_EQ(state->calls.load(), calls);
    }
}

TEST_F(HALTest, AProcedureMayStopOrDestroyItself) {
    ASSERT_EQ(hal->setBufferFrameSize(speaker, 64), 0);
    std::atomic<int> calls{0};
    AudioDeviceIOProcID proc = 0;
    HAL* layer = hal.get();
    const AudioObjectID device = speaker;
    // The ID is known only when createIOProc returns, after the lambda has been built. It is
    // stored here before start, so the first cycle already sees it.
    std::atomic<AudioDeviceIOProcID> self{0};
    std::atomic<bool> destroyNext{false};
    ASSERT_EQ(layer->createIOProc(
                  device,
                  [&, layer, device](AudioObjectID, const AudioTimeStamp&, const AudioBufferList*,
                                     const AudioTimeStamp&, AudioBufferList*, const AudioTimeStamp&) {
                      // Acts on the third call exactly. If another cycle ran after the procedure
                      // had stopped or destroyed itself, the count would pass 3 and the checks
                      // below would fail.
                      if (++calls == 3) {
                          if (destroyNext)
                              layer->destroyIOProc(device, self.load());
                          else
                              layer->stop(device, self.load());
                      }
                  },
                  proc),
              0);
    self = proc;
    ASSERT_EQ(hal->start(speaker, proc), 0);
    // The test thread never calls stop here, so the device's running state is what tells it that
    // the procedure has ended its own run.
    ASSERT_TRUE(eventually([&] { return hal->uint32(speaker, kAudioDevicePropertyDeviceIsRunning) == 0u; }));
    EXPECT_EQ(calls.load(), 3);

    // Started again after it stopped itself, then it destroys itself.
    calls = 0;
    // Set while the device is stopped, and with the count back at 0, so the third call of the
    // second run takes the destroy branch.
    destroyNext = true;
    ASSERT_EQ(hal->start(speaker, proc), 0);
    ASSERT_TRUE(eventually([&] { return hal->uint32(speaker, kAudioDevicePropertyDeviceIsRunning) == 0u; }));
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(hal->destroyIOProc(speaker, proc), kAudioHardwareIllegalOperationError);
}

TEST_F(HALTest, UnknownProceduresAndDevicesAreRefused) {
    AudioDeviceIOProcID proc = 0;
    EXPECT_EQ(hal->createIOProc(speaker, nullptr, proc), kAudioHardwareIllegalOperationError);
    // The system object is a valid object ID but not a device, so the device error is expected
    // even though the function itself is usable.
    EXPECT_EQ(hal->createIOProc(
                  kAudioObjectSystemObject, [](auto...) {}, proc),
              kAudioHardwareBadDeviceError);
    // Neither the device nor the procedure exists here; the device error is the one that must be
    // reported.
    EXPECT_EQ(hal->start(999, 1), kAudioHardwareBadDeviceError);
    ASSERT_EQ(hal->createIOProc(
                  speaker, [](auto...) {}, proc),
              0);
    EXPECT_NE(proc, 0u);
    // An ID this test was never given, on a real device: now the procedure is at fault, hence the
    // other error code.
    EXPECT_EQ(hal->start(speaker, proc + 100), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(hal->stop(speaker, proc + 100), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(hal->stop(speaker, proc), 0); // stopping a stopped procedure is harmless
    // A layer that goes away with procedures running stops them first.
    ASSERT_EQ(hal->start(speaker, proc), 0);
    // Nothing is asserted after this; the test passes if tearing down the running layer neither
    // hangs nor crashes.
    hal.reset();
}

// The third cycle is held open while another thread destroys the procedure. The flags record the
// order of events: destroyIOProc may return only after that cycle has left the procedure.
TEST_F(HALTest, DestroyWaitsForTheCycleInFlight) {
    ASSERT_EQ(hal->setBufferFrameSize(mic, 64), 0);
    std::atomic<bool> inside{false}, destroyCalled{false}, destroyReturned{false}, returnedEarly{false},
        calledAfterDestroy{false};
    std::atomic<int> calls{0};
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(hal->createIOProc(
                  mic,
                  [&](AudioObjectID, const AudioTimeStamp&, const AudioBufferList*, const AudioTimeStamp&,
                      AudioBufferList*, const AudioTimeStamp&) {
                      if (calls++ != 2) return;
                      inside = true;
                      // Keeps the cycle running until the other thread is about to call
                      // destroyIOProc, so that the call meets a cycle in flight.
                      eventually([&] { return destroyCalled.load(); });
                      // Give a wrong destroy time to come back while this cycle runs.
                      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                      // A cycle of 64 frames lasts about 1.33 ms, so 50 ms is ample for a destroy
                      // that does not wait to return and be noticed.
                      while (std::chrono::steady_clock::now() < until)
                          if (destroyReturned) returnedEarly = true;
                      // Cleared as the procedure's last step. Finding it still set after the join
                      // would mean that destroy came back in the middle of the cycle.
                      inside = false;
                  },
                  proc),
              0);
    ASSERT_EQ(hal->start(mic, proc), 0);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    // The two flags bracket the call, which lets the procedure see from inside its cycle whether
    // destroy has begun and whether it has returned.
    std::thread destroyer([&] {
        destroyCalled = true;
        EXPECT_EQ(hal->destroyIOProc(mic, proc), 0);
        destroyReturned = true;
    });
    destroyer.join();
    EXPECT_FALSE(inside);
    EXPECT_FALSE(returnedEarly);
    EXPECT_FALSE(calledAfterDestroy);
}

TEST_F(HALTest, ABufferSizeChangeTakesEffectAtTheNextCycle) {
    ASSERT_EQ(hal->setBufferFrameSize(speaker, 128), 0);
    constexpr int kMax = 4000;
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<int> large{0};
        Float64 time[kMax];
        UInt32 frames[kMax];
    };
    auto seen = std::make_unique<Seen>();
    Seen* s = seen.get();
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(hal->createIOProc(
                  speaker,
                  [s](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* in,
                      const AudioTimeStamp& t, AudioBufferList*, const AudioTimeStamp&) {
                      const int k = s->calls.load();
                      if (k >= kMax) return;
                      s->time[k] = t.mSampleTime;
                      // The size is taken from the buffer actually delivered: 1024 bytes are 128
                      // frames and 4096 bytes are 512.
                      s->frames[k] = in->mBuffers[0].mDataByteSize / 8;
                      if (s->frames[k] == 512) s->large++;
                      s->calls++;
                  },
                  proc),
              0);
    ASSERT_EQ(hal->start(speaker, proc), 0);
    ASSERT_TRUE(eventually([&] { return s->calls.load() >= 5; }));
    ASSERT_EQ(hal->setBufferFrameSize(speaker, 512), 0);
    // A full log ends the wait as well, because the procedure records nothing more after kMax
    // calls.
    ASSERT_TRUE(eventually([&] { return s->large.load() >= 3 || s->calls.load() >= kMax; }));
    ASSERT_EQ(hal->destroyIOProc(speaker, proc), 0);
    // Read after destroy, which waits for the cycle in flight, so the first n entries are
    // complete.
    const int n = s->calls.load();
    ASSERT_GE(s->large.load(), 3);
    // 128 until the change, 512 from the next cycle on, and never a gap in the sample times.
    EXPECT_EQ(s->frames[0], 128u);
    EXPECT_EQ(s->frames[n - 1], 512u);
    for (int k = 1; k < n; ++k) {
        // Each step is the length of the previous buffer, not of the current one. If the last
        // 128-frame cycle is at 1280, the first 512-frame cycle is at 1408 and the next at 1920.
        ASSERT_EQ(s->time[k], s->time[k - 1] + s->frames[k - 1]) << k;
        // Once the new size has appeared, no cycle may fall back to the old one.
        if (s->frames[k - 1] == 512) {
            ASSERT_EQ(s->frames[k], 512u) << k;
        }
    }
}
