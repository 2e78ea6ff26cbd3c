// The machine's own devices, processes, taps and aggregate devices, through the fake backend.

#include "HALFixture.h"

#include "LoftsoundHAL/FakeAudioBackend.h"

#include <atomic>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// Scope defaults to global, which most of these questions use; latency and stream layout are asked
// with the input scope.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

class HALBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_shared<FakeAudioBackend>();
        // One device has just inputs and the other just outputs, so a mix-up of the two scopes
        // shows in the channel counts. The microphone alone has a latency and a safety offset, 480
        // and 48 frames.
        backend->setDevices({
            {"builtin-mic", "Built-in Microphone", kAudioDeviceTransportTypeBuiltIn, 44100.0, 2, 0, 480, 48},
            {"usb-out", "USB Speakers", kAudioDeviceTransportTypeUSB, 48000.0, 0, 2, 0, 0},
        });
        backend->setDefaultInputUID("builtin-mic");
        // This device comes from the plug-in and is not in the list given to the backend, so the
        // HAL has to look the identifier up among its own devices as well.
        backend->setDefaultOutputUID("LoftsoundSpeaker");
        // The second process has no bundle identifier and is not playing.
        backend->setProcesses({{100, std::string("org.example.player"), true}, {200, std::nullopt, false}});
        // The bundle is put in place before the HAL is made with these folders, as the plug-in
        // devices come from there.
        folders.installBuiltBundle(folders.user());
        hal = std::make_unique<HAL>(HAL::Options{folders.folders(), backend});
    }

    std::vector<UInt32> channels(AudioObjectID device, AudioObjectPropertyScope scope) {
        // A buffer list ends in an array whose length is known at run time, so it is read into raw
        // storage with the right alignment. The zero fill makes a failed call read as a list
        // without buffers.
        alignas(AudioBufferList) unsigned char storage[64] = {};
        UInt32 size = sizeof storage;
        EXPECT_EQ(hal->getPropertyData(device, address(kAudioDevicePropertyStreamConfiguration, scope), 0,
                                       nullptr, size, storage),
                  0);
        const auto* list = reinterpret_cast<const AudioBufferList*>(storage);
        std::vector<UInt32> result;
        // One entry per buffer: {2} is a single stereo buffer, and an empty result means the
        // device has no channels in that scope.
        for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
            result.push_back(list->mBuffers[i].mNumberChannels);
        return result;
    }

    // Members are destroyed in reverse order, so the HAL goes first, while its backend and the
    // plug-in folder still exist.
    PlugInFolders folders;
    std::shared_ptr<FakeAudioBackend> backend;
    std::unique_ptr<HAL> hal;
};

} // namespace

TEST_F(HALBackendTest, SystemDevicesFollowThePlugInDevices) {
    const auto devices = hal->devices();
    // Two devices from the plug-in and two from the backend, in that order.
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(hal->deviceUID(devices[0]), "LoftsoundSpeaker");
    EXPECT_EQ(hal->deviceUID(devices[1]), "LoftsoundMic");
    EXPECT_EQ(hal->deviceName(devices[2]), "Built-in Microphone");
    EXPECT_EQ(hal->deviceUID(devices[3]), "usb-out");
    // The same device keeps its number from one listing to the next.
    EXPECT_EQ(hal->devices(), devices);
    const AudioObjectID builtIn = hal->deviceForUID("builtin-mic");
    EXPECT_EQ(builtIn, devices[2]);
    EXPECT_EQ(hal->uint32(builtIn, kAudioDevicePropertyTransportType),
              UInt32(kAudioDeviceTransportTypeBuiltIn));
    EXPECT_EQ(hal->uint32(builtIn, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput), 480u);
    EXPECT_EQ(hal->uint32(builtIn, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput), 48u);
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    ASSERT_EQ(hal->getPropertyData(builtIn, address(kAudioDevicePropertyNominalSampleRate), 0, nullptr, size,
                                   &rate),
              0);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(channels(builtIn, kAudioObjectPropertyScopeInput), std::vector<UInt32>{2});
    EXPECT_EQ(channels(devices[3], kAudioObjectPropertyScopeInput), std::vector<UInt32>{});
    EXPECT_EQ(hal->defaultInputDevice(), builtIn);
    EXPECT_EQ(hal->defaultOutputDevice(), hal->deviceForUID("LoftsoundSpeaker"));

    // A device that leaves the system is gone from the list and answers nothing more.
    backend->setDevices({});
    backend->setDefaultInputUID(std::nullopt);
    // The two plug-in devices remain; they do not depend on the backend list.
    EXPECT_EQ(hal->devices().size(), 2u);
    // The number obtained earlier no longer stands for a device, so the name is empty rather than
    // stale.
    EXPECT_EQ(hal->deviceName(builtIn), std::nullopt);
    EXPECT_EQ(hal->defaultInputDevice(), 0u);
}

TEST_F(HALBackendTest, ProcessObjects) {
    const auto processes = hal->processObjects();
    ASSERT_EQ(processes.size(), 2u);
    // Process objects have HAL numbers of their own; the process ID is a property to be asked for.
    EXPECT_EQ(hal->uint32(processes[0], kAudioProcessPropertyPID), 100u);
    EXPECT_EQ(hal->string(processes[0], kAudioProcessPropertyBundleID), "org.example.player");
    EXPECT_EQ(hal->uint32(processes[0], kAudioProcessPropertyIsRunningOutput), 1u);
    // An absent identifier is reported as no value, not as an empty string.
    EXPECT_EQ(hal->string(processes[1], kAudioProcessPropertyBundleID), std::nullopt);
    EXPECT_EQ(hal->uint32(processes[1], kAudioProcessPropertyIsRunningOutput), 0u);
    EXPECT_EQ(hal->processObjectForPID(200), processes[1]);
    // Object number 0 stands for no such process.
    EXPECT_EQ(hal->processObjectForPID(300), 0u);
    UInt32 size = 0;
    ASSERT_EQ(hal->getPropertyDataSize(kAudioObjectSystemObject,
                                       address(kAudioHardwarePropertyProcessObjectList), 0, nullptr, size),
              0);
    // Two object numbers of four bytes each.
    EXPECT_EQ(size, 8u);
}

TEST_F(HALBackendTest, TapsAndAggregatesCarryTheTappedSound) {
    const auto processes = hal->processObjects();
    // Names the process by its HAL object number, not by its process ID.
    TapDescription description{"Loftsound Process Tap",
                               "0A1B2C3D-0000-4000-8000-00000000ABCD",
                               {processes[0]},
                               true,
                               false,
                               true,
                               TapMuteBehavior::muted,
                               true};
    AudioObjectID tap = 0;
    ASSERT_EQ(hal->createProcessTap(description, tap), 0);
    const auto made = backend->taps();
    ASSERT_EQ(made.size(), 1u);
    const BackendTapDescription& seen = made.begin()->second;
    // The HAL has translated the object number into the process ID, which is what the backend
    // works with.
    EXPECT_EQ(seen.pids, std::vector<SInt32>{100});
    EXPECT_TRUE(seen.exclusive);
    EXPECT_EQ(seen.muteBehavior, TapMuteBehavior::muted);
    EXPECT_EQ(hal->string(tap, kAudioTapPropertyUID), description.uuid);

    // The aggregate refers to its tap by the UUID string, so the tap has to exist before the
    // aggregate is created.
    AggregateDeviceDescription aggregate{"Loftsound Process Tap",
                                         "com.loftsound.processtap." + description.uuid,
                                         true,
                                         true,
                                         {description.uuid}};
    AudioObjectID device = 0;
    ASSERT_EQ(hal->createAggregateDevice(aggregate, device), 0);
    EXPECT_EQ(hal->deviceForUID(aggregate.uid), device);
    EXPECT_EQ(hal->uint32(device, kAudioObjectPropertyClass), UInt32(kAudioAggregateDeviceClassID));
    EXPECT_EQ(channels(device, kAudioObjectPropertyScopeInput), std::vector<UInt32>{2});

    // The callback captures these locals by reference, so it must be destroyed before they go out
    // of scope, as happens further down.
    std::atomic<int> calls{0};
    std::vector<Float32> heard;
    Float64 lastTime = -1;
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(hal->createIOProc(
                  device,
                  [&](AudioObjectID, const AudioTimeStamp&, const AudioBufferList* in,
                      const AudioTimeStamp& t, AudioBufferList* out, const AudioTimeStamp&) {
                      // The aggregate is made of a tap alone, so there is no output side to fill.
                      EXPECT_EQ(out, nullptr);
                      const auto* s = static_cast<const Float32*>(in->mBuffers[0].mData);
                      // The size is in bytes and a Float32 takes 4, so 16 bytes give the 4 samples
                      // of two stereo frames. The samples are copied because the buffer belongs to
                      // the caller.
                      heard.assign(s, s + in->mBuffers[0].mDataByteSize / 4);
                      lastTime = t.mSampleTime;
                      ++calls;
                  },
                  proc),
              0);
    // Creating a callback opens no input stream yet; that happens at start.
    EXPECT_EQ(backend->streams().size(), 0u);
    ASSERT_EQ(hal->start(device, proc), 0);
    ASSERT_EQ(backend->streams().size(), 1u);
    const Float32 frames[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(backend->deliverToTap(made.begin()->first, frames, 2, 2, 5000), 1);
    EXPECT_EQ(backend->deliverToTap(made.begin()->first, frames, 2, 2, 6000), 1);
    // Read right after the two deliveries with no wait, so the callback has to have run by the
    // time deliverToTap returns.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(heard, std::vector<Float32>(frames, frames + 4));
    // The sample time counts frames since the start: the first buffer begins at 0 and the second,
    // after two frames, at 2. The values 5000 and 6000 passed with the buffers do not enter into
    // it.
    EXPECT_EQ(lastTime, 2.0);
    EXPECT_EQ(hal->uint32(device, kAudioDevicePropertyDeviceIsRunning), 1u);

    ASSERT_EQ(hal->stop(device, proc), 0);
    // Stopping the one running callback closes the input stream, before the callback or the device
    // is destroyed.
    EXPECT_EQ(backend->streams().size(), 0u);
    EXPECT_EQ(hal->destroyIOProc(device, proc), 0);
    // Taken down in the reverse order of creation: callback, aggregate, then the tap it reads
    // from.
    EXPECT_EQ(hal->destroyAggregateDevice(device), 0);
    EXPECT_EQ(hal->deviceForUID(aggregate.uid), 0u);
    // A second destroy finds nothing under that number and reports an error, and so does the one
    // for the tap.
    EXPECT_EQ(hal->destroyAggregateDevice(device), kAudioHardwareBadObjectError);
    EXPECT_EQ(hal->destroyProcessTap(tap), 0);
    EXPECT_TRUE(backend->taps().empty());
    EXPECT_EQ(hal->destroyProcessTap(tap), kAudioHardwareBadObjectError);
}

TEST_F(HALBackendTest, FailuresLeaveNothingBehind) {
    TapDescription description{"t", "UUID-1", {}, true, false, true, TapMuteBehavior::unmuted, true};
    AudioObjectID tap = 0;
    // Makes the fake refuse the next tap; the HAL must hand the same status on to its caller.
    backend->setCreateTapStatus(-50);
    EXPECT_EQ(hal->createProcessTap(description, tap), -50);
    backend->setCreateTapStatus(0);
    description.processes = {12345}; // no such process object
    EXPECT_EQ(hal->createProcessTap(description, tap), kAudioHardwareBadObjectError);
    // Covers both failures above: neither the refused tap nor the one with an unknown process was
    // registered.
    EXPECT_TRUE(backend->taps().empty());

    AudioObjectID device = 0;
    // A tap UUID that is not known is a bad object, while an aggregate with no taps at all, as in
    // the next call, is an illegal operation.
    EXPECT_EQ(hal->createAggregateDevice({"a", "agg", true, true, {"UUID-unknown"}}, device),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(hal->createAggregateDevice({"a", "agg", true, true, {}}, device),
              kAudioHardwareIllegalOperationError);

    description.processes = {};
    // An empty process list is accepted, and the UUID of the failed attempts can be used again.
    ASSERT_EQ(hal->createProcessTap(description, tap), 0);
    // The identifier also appeared in the two refused calls, so a refusal must not reserve it.
    ASSERT_EQ(hal->createAggregateDevice({"a", "agg", true, true, {"UUID-1"}}, device), 0);
    backend->setStartInputStatus(-66);
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(hal->createIOProc(
                  device, [](auto...) {}, proc),
              0);
    // The failure comes out of start, and the device must not count as running afterwards.
    EXPECT_EQ(hal->start(device, proc), -66);
    EXPECT_EQ(hal->uint32(device, kAudioDevicePropertyDeviceIsRunning), 0u);

    // Without a backend there are no taps at all.
    HAL bare(HAL::Options{{}, nullptr});
    // The same description was accepted a few lines up, so the missing backend is what makes this
    // fail.
    EXPECT_EQ(bare.createProcessTap(description, tap), kAudioHardwareUnsupportedOperationError);
    EXPECT_TRUE(bare.processObjects().empty());
    EXPECT_EQ(bare.defaultOutputDevice(), 0u);
}
