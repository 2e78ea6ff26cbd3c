/*
 * Checks how the room microphone picks its input device, records from it and cuts slices out of a
 * recording by host time. The device tests build a HAL over a fake backend, then drive that same
 * backend by hand: they deliver buffers with chosen time stamps, set a start error and look at
 * which streams are left. The slice test needs no device, as it works on a recording built from
 * anchors and numbered samples.
 */
#include "LoftsoundCore/Sync/RoomMicrophone.h"

#include "LoftsoundPlatform/HostClock.h"
#include "LoftsoundHAL/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <memory>

using namespace loftsound;

namespace {

// Passing 0 channels makes a device without inputs, which the output-only case relies on.
BackendDevice input(const std::string& uid, const std::string& name, UInt32 transport, UInt32 channels = 1) {
    BackendDevice device;
    device.uid = uid;
    device.name = name;
    device.transportType = transport;
    device.inputChannels = channels;
    return device;
}

// A hardware layer over a fake sound system, without plug-ins.
struct FakeMachine {
    // Shared with the HAL, so a test can still deliver buffers or change the start status after
    // the HAL is built.
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    std::unique_ptr<HAL> hal;

    FakeMachine(std::vector<BackendDevice> devices, std::optional<std::string> defaultInput = std::nullopt) {
        backend->setDevices(std::move(devices));
        backend->setDefaultInputUID(std::move(defaultInput));
        HAL::Options options;
        options.plugInFolders = {};
        options.backend = backend;
        hal = std::make_unique<HAL>(options);
    }
    std::string chosen() {
        // A device ID of 0 means no choice and reads as "none"; "?" marks a chosen device whose
        // UID the HAL can't give, so the two failures look different in a test's output.
        const AudioObjectID device = RoomMicrophone::chooseDevice(*hal);
        return device ? hal->deviceUID(device).value_or("?") : "none";
    }
};

constexpr UInt32 builtIn = kAudioDeviceTransportTypeBuiltIn;
constexpr UInt32 usb = kAudioDeviceTransportTypeUSB;
constexpr UInt32 virtualDevice = kAudioDeviceTransportTypeVirtual;

// Each sample's value is its own index, so the first value of a slice tells exactly where the
// slice was cut.
RoomMicrophone::Recording recording(std::vector<RoomMicrophone::Anchor> anchors, size_t samples) {
    RoomMicrophone::Recording r;
    r.sampleRate = 48000;
    r.anchors = std::move(anchors);
    for (size_t i = 0; i < samples; ++i)
        r.samples.push_back(float(i));
    return r;
}

} // namespace

TEST(RoomMicrophone, ChoosesARealInput) {
    struct Case {
        const char* why;
        std::vector<BackendDevice> devices;
        std::optional<std::string> defaultInput;
        std::string chosen;
    };
    // Our own devices are listed as built-in with two inputs, so transport alone would make them
    // win: they have to be ruled out before the ranking. With no built-in input and no default,
    // list order decides, which is why the virtual "a" comes before the USB "b".
    const Case cases[] = {
        {"the built-in one beats an external default",
         {input("usb", "USB Mic", usb), input("int", "Internal Microphone", builtIn)},
         "usb",
         "int"},
        {"the USB microphone beats our own device, even as the default",
         {input("ours", "Loftsound Mic", builtIn, 2), input("usb", "USB Mic", usb)},
         "ours",
         "usb"},
        {"the default input among the candidates",
         {input("a", "A", virtualDevice), input("b", "B", usb)},
         "b",
         "b"},
        {"else the first", {input("a", "A", virtualDevice), input("b", "B", usb)}, std::nullopt, "a"},
        {"an output-only device is no microphone",
         {input("speakers", "Speakers", builtIn, 0), input("b", "B", usb)},
         std::nullopt,
         "b"},
        {"a nameless device may be chosen", {input("x", "", usb)}, std::nullopt, "x"},
        {"nothing usable", {input("ours", "Loftsound", builtIn, 2)}, "ours", "none"},
    };
    for (const auto& c : cases) {
        // A new machine for each case, so no device or default carries over from the one before.
        FakeMachine machine(c.devices, c.defaultInput);
        EXPECT_EQ(machine.chosen(), c.chosen) << c.why;
    }
    FakeMachine empty({});
    try {
        RoomMicrophone::make(*empty.hal);
        ADD_FAILURE() << "no microphone, no error";
    } catch (const RoomMicrophone::Failure& failure) {
        EXPECT_EQ(failure.kind(), RoomMicrophone::Failure::Kind::noMicrophone);
        EXPECT_STREQ(failure.what(), "No microphone found");
    }
}

TEST(RoomMicrophone, RecordsTheFirstChannelWithAnAnchorPerBufferLessTheInputLatency) {
    auto device = input("mic", "Built-in Microphone", builtIn, 2);
    device.inputLatencyFrames = 480;
    device.inputSafetyOffsetFrames = 48;
    FakeMachine machine({device});
    auto mic = RoomMicrophone::make(*machine.hal);
    EXPECT_EQ(mic->deviceName(), "Built-in Microphone");
    EXPECT_EQ(mic->sampleRate(), 48000);
    // Latency and safety offset add up: (480 + 48) frames at 48 frames per ms make 11 ms.
    EXPECT_DOUBLE_EQ(mic->inputLatencyMs(), 11);
    mic->start();

    // The left channel is a ramp from 0 to 511 and the right a constant -1, so a mix of the two or
    // the wrong channel would show in the samples.
    std::vector<float> stereo(2 * 512);
    for (size_t i = 0; i < 512; ++i) {
        stereo[2 * i] = float(i);
        stereo[2 * i + 1] = -1;
    }
    const uint64_t t0 = HostClock::ticks(5000);
    EXPECT_EQ(machine.backend->deliver({"mic", 0}, stereo.data(), 512, 2, t0), 1);
    // Stamped 512 / 48 = 10.67 ms after the first buffer, so the two follow each other without a
    // gap.
    EXPECT_EQ(machine.backend->deliver({"mic", 0}, stereo.data(), 512, 2, t0 + HostClock::ticks(512 / 48.0)),
              1);
    mic->stop();
    EXPECT_EQ(machine.backend->deliver({"mic", 0}, stereo.data(), 512, 2, t0), 0) << "stopped: nothing runs";

    const auto r = mic->recording();
    // Two buffers of 512; the one delivered after the stop must add nothing.
    ASSERT_EQ(r.samples.size(), 1024u);
    EXPECT_EQ(r.samples[511], 511.0f) << "the left channel";
    // The ramp starts again here, at the second buffer's first sample.
    EXPECT_EQ(r.samples[512], 0.0f);
    ASSERT_EQ(r.anchors.size(), 2u);
    EXPECT_EQ(r.anchors[0].index, 0u);
    EXPECT_NEAR(r.anchors[0].macMs, 5000 - 11, 1e-6);
    EXPECT_EQ(r.anchors[1].index, 512u);
    // Looser than for the first anchor, since this stamp is the sum of two times that were each
    // turned into whole ticks.
    EXPECT_NEAR(r.anchors[1].macMs, 5000 - 11 + 512 / 48.0, 1e-3);
}

TEST(RoomMicrophone, StartFailureLeavesNothingInstalled) {
    FakeMachine machine({input("mic", "Mic", builtIn)});
    // The error shows only in start(): make() stands outside the try block and has to succeed. The
    // status then appears in the message's brackets.
    machine.backend->setStartInputStatus(-5);
    auto mic = RoomMicrophone::make(*machine.hal);
    try {
        mic->start();
        ADD_FAILURE() << "started";
    } catch (const RoomMicrophone::Failure& failure) {
        EXPECT_EQ(failure.kind(), RoomMicrophone::Failure::Kind::coreAudio);
        EXPECT_STREQ(failure.what(), "Starting the microphone failed (-5)");
    }
    EXPECT_TRUE(machine.backend->streams().empty());
    machine.backend->setStartInputStatus(0);
    mic->start(); // a later start works: nothing was left behind
    EXPECT_EQ(machine.backend->streams().size(), 1u);
    mic.reset(); // dropping a running microphone stops it
    EXPECT_TRUE(machine.backend->streams().empty());
}

TEST(RoomMicrophoneRecording, SlicesByHostTime) {
    // Two buffers of 480 samples: 10 ms apart, then a jump of 3 ms in the device's time stamps.
    const auto r = recording({{0, 1000.0}, {480, 1013.0}}, 960);
    struct Case {
        double fromMs;
        size_t count;
        std::optional<float> first;
        const char* why;
    };
    // Positions count from the last anchor at or before the time, at 48 samples per ms: 1012.9
    // gives 12.9 * 48 = 619.2, so 619, although the second buffer begins at 480. 1000.0104 gives
    // 0.499, so 0. From index 480, 480 samples end exactly at 960, and one more gives no slice at
    // all instead of a short one.
    const Case cases[] = {
        {999.9, 10, std::nullopt, "before the first anchor"},
        {1000.0, 10, 0.0f, "exactly at an anchor: from its index"},
        {1005.0, 10, 240.0f, "5 ms after the first anchor"},
        {1012.9, 10, 619.0f, "inside the jump: still measured from the first buffer"},
        {1013.0, 10, 480.0f, "the second buffer's own anchor"},
        {1013.0, 480, 480.0f, "up to the last sample"},
        {1013.0, 481, std::nullopt, "past the last sample"},
        {1000.0104, 1, 0.0f, "half a sample rounds to the nearer"},
    };
    for (const auto& c : cases) {
        const auto got = r.slice(c.fromMs, c.count);
        // Stops the test on a mismatch, so the expected first sample below is read only when there
        // is one.
        ASSERT_EQ(got.has_value(), c.first.has_value()) << c.why;
        if (got) {
            EXPECT_EQ(got->size(), c.count) << c.why;
            EXPECT_EQ(got->front(), *c.first) << c.why;
        }
    }
}
