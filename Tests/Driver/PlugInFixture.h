/*
 * Drives the plug-in in process through its operation table, with a fake host standing in for the
 * daemon. SetUp creates and initialises the driver with that host, and the helpers then wrap
 * property and I/O calls so that a test deals in plain values. Time moves only when a test changes
 * the host's `now`. Devices outlive a single test, so SetUp puts the volumes back to full and
 * TearDown stops the I/O.
 */
#pragma once

#include "LoftsoundDriver/PlugInInterface.h"
#include "PlugInState.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace loftsound::test {

// A host as the daemon would be: it hands the plug-in a clock that the test moves by hand and
// records every change notice.
struct FakePlugInHost {
    // Has to stay the first member: the callbacks get a pointer to it and cast that back to the
    // whole FakePlugInHost.
    AudioServerPlugInHostInterface interface {};
    // Host clock in ticks of 1 ns. It starts away from zero, so a time stamp left at 0 cannot pass
    // for a real one.
    UInt64 now = 1'000'000'000;
    struct Notice {
        AudioObjectID object;
        std::vector<AudioObjectPropertyAddress> addresses;
    };
    std::vector<Notice> notices;

    FakePlugInHost() {
        interface.PropertiesChanged = [](AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                         const AudioObjectPropertyAddress* addresses) -> OSStatus {
            auto* self = reinterpret_cast<FakePlugInHost*>(const_cast<AudioServerPlugInHostInterface*>(host));
            // The addresses are copied, so a notice can be examined after the callback has
            // returned.
            self->notices.push_back({object, {addresses, addresses + count}});
            return 0;
        };
        interface.GetCurrentHostTime = [](AudioServerPlugInHostRef host) -> UInt64 {
            return reinterpret_cast<const FakePlugInHost*>(host)->now;
        };
    }
    // The pointer leads into this object, so the host must stay in place while the plug-in uses
    // it.
    AudioServerPlugInHostRef ref() const { return &interface; }
};

inline constexpr AudioObjectID kSpeaker = 2;
inline constexpr AudioObjectID kMic = 6;
// Ring length in frames. Sample times that differ by a multiple of it name the same place in the
// ring.
inline constexpr UInt32 kRing = 16384;
// About 20833.33 ticks per frame at 48 kHz. The fraction matters: whole ticks would drift over
// many frames.
inline constexpr Float64 kTicksPerFrame = 1e9 / 48000.0;

// Turns a selector into its four characters for failure messages, high byte first: 0x676C6F62
// gives "glob".
inline std::string fourcc(UInt32 code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[i] = char((code >> (24 - 8 * i)) & 0xFF);
    return s;
}

// Reaches the plug-in only through its factory and its operation table, as the daemon does.
class PlugInTest : public ::testing::Test {
protected:
    void SetUp() override {
        const LoftsoundUUID type = LOFTSOUND_PLUGIN_TYPE_UUID;
        void* object = Loftsound_Create(nullptr, &type);
        ASSERT_NE(object, nullptr);
        const LoftsoundUUID iface = LOFTSOUND_DRIVER_INTERFACE_UUID;
        void* answer = nullptr;
        // The object is the argument here because `driver` is known only once this call has
        // answered.
        ASSERT_EQ(vtbl(object)->QueryInterface(object, iface, &answer), 0);
        driver = static_cast<AudioServerPlugInDriverRef>(answer);
        t = *driver;
        ASSERT_EQ(t->Initialize(driver, host.ref()), 0);
        // Full volume lets samples through the ring unscaled, so tests can compare them exactly.
        // Control 5 scales the speaker.
        for (AudioObjectID control : {AudioObjectID(5), AudioObjectID(9)})
            setScalar(control, 1.0f);
        // Drops notices caused by the setup itself, so a test sees only those it brings about.
        host.notices.clear();
    }
    // StopIO lowers a count that stays at 0, so eight calls per device undo up to eight starts and
    // any surplus changes nothing.
    void TearDown() override {
        // Leave both devices stopped for the next case in this process.
        for (AudioObjectID device : {kSpeaker, kMic})
            for (int i = 0; i < 8; ++i)
                t->StopIO(driver, device, 0);
        t->Release(driver);
    }

    static AudioServerPlugInDriverInterface* vtbl(void* object) {
        return *static_cast<AudioServerPlugInDriverInterface**>(object);
    }

    static AudioObjectPropertyAddress
    address(AudioObjectPropertySelector selector,
            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        return {selector, scope, kAudioObjectPropertyElementMain};
    }

    // Returns the raw status for tests that expect a failure. `room` is the byte size offered in
    // `data`, and `outSize` receives the bytes written.
    OSStatus get(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 room, void* data,
                 UInt32& outSize, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                 UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
        const auto a = address(selector, scope);
        return t->GetPropertyData(driver, object, 0, &a, qualifierSize, qualifier, room, &outSize, data);
    }

    UInt32 getU32(AudioObjectID object, AudioObjectPropertySelector selector) {
        // The odd starting value shows up in a comparison if the call leaves the place unwritten.
        UInt32 value = 0xDEADBEEF, size = 0;
        EXPECT_EQ(get(object, selector, 4, &value, size), 0) << fourcc(selector);
        EXPECT_EQ(size, 4u);
        return value;
    }

    Float32 getFloat(AudioObjectID object, AudioObjectPropertySelector selector) {
        Float32 value = -1234.0f;
        UInt32 size = 0;
        EXPECT_EQ(get(object, selector, 4, &value, size), 0) << fourcc(selector);
        return value;
    }

    // The property's value is a pointer, hence 8 bytes. The caller owns the string it receives, so
    // its text is copied before the release.
    std::string getString(AudioObjectID object, AudioObjectPropertySelector selector) {
        LoftsoundStringRef value = nullptr;
        UInt32 size = 0;
        EXPECT_EQ(get(object, selector, 8, &value, size), 0) << fourcc(selector);
        EXPECT_EQ(size, 8u);
        if (!value) return "<null>";
        std::string text(value->utf8, value->length);
        LoftsoundStringRelease(value);
        return text;
    }

    std::vector<AudioObjectID> getList(AudioObjectID object, AudioObjectPropertySelector selector,
                                       UInt32 room,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
        // `room` counts bytes and must not exceed the 64 that these 16 IDs occupy. A smaller room
        // tests a shortened answer: 4 bytes leave space for one ID.
        std::vector<AudioObjectID> ids(16, 0xEEEEEEEE);
        UInt32 size = 0xFFFF;
        EXPECT_EQ(get(object, selector, room, ids.data(), size, scope), 0) << fourcc(selector);
        EXPECT_EQ(size % 4, 0u);
        ids.resize(size / 4);
        return ids;
    }

    OSStatus setFloat(AudioObjectID object, AudioObjectPropertySelector selector, Float32 value) {
        const auto a = address(selector);
        return t->SetPropertyData(driver, object, 0, &a, 0, nullptr, 4, &value);
    }
    OSStatus setScalar(AudioObjectID control, Float32 value) {
        return setFloat(control, kAudioLevelControlPropertyScalarValue, value);
    }

    // One I/O operation as the host performs it, with the given sample times.
    OSStatus io(AudioObjectID device, UInt32 operation, UInt32 frames, Float64 sampleTime, Float32* buffer) {
        // Input and output time are set alike, so the helper serves reads and writes without
        // knowing which one the operation looks at.
        AudioServerPlugInIOCycleInfo cycle{};
        cycle.mInputTime.mSampleTime = sampleTime;
        cycle.mOutputTime.mSampleTime = sampleTime;
        cycle.mNominalIOBufferFrameSize = frames;
        return t->DoIOOperation(driver, device, device + 1, 0, operation, frames, &cycle, buffer, nullptr);
    }
    std::vector<Float32> read(AudioObjectID device, Float64 sampleTime, UInt32 frames) {
        // Two interleaved samples per frame. The filler -99 tells a frame that was never written
        // from one that was read as silence.
        std::vector<Float32> buffer(2 * frames, -99.0f);
        EXPECT_EQ(io(device, kAudioServerPlugInIOOperationReadInput, frames, sampleTime, buffer.data()), 0);
        return buffer;
    }
    // Takes the samples by value, since the operation wants a buffer it may change. The frame
    // count is half the sample count.
    void write(AudioObjectID device, Float64 sampleTime, std::vector<Float32> samples) {
        EXPECT_EQ(io(device, kAudioServerPlugInIOOperationWriteMix, UInt32(samples.size() / 2), sampleTime,
                     samples.data()),
                  0);
    }

    FakePlugInHost host;
    AudioServerPlugInDriverRef driver = nullptr;
    AudioServerPlugInDriverInterface* t = nullptr;
};

} // namespace loftsound::test
