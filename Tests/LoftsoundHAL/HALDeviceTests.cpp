// Loading the plug-in from the plug-in folders and answering the engine's property questions.

#include "HALFixture.h"

#include <cstring>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// Global scope and main element, which suits all the properties here except the buffer layout of
// one side.
AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

} // namespace

TEST_F(HALTest, ListsBothPlugInDevicesWithTheirIdentifiersAndNames) {
    const auto devices = hal->devices();
    // The HAL of this fixture lists the plug-in devices alone, so their positions are fixed:
    // speaker, then microphone.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], speaker);
    EXPECT_EQ(devices[1], mic);
    EXPECT_EQ(hal->deviceUID(speaker), "LoftsoundSpeaker");
    EXPECT_EQ(hal->deviceName(speaker), "Loftsound");
    EXPECT_EQ(hal->deviceUID(mic), "LoftsoundMic");
    EXPECT_EQ(hal->deviceName(mic), "Loftsound Mic");
    EXPECT_EQ(hal->string(mic, kAudioObjectPropertyManufacturer), "Loftsound");
    EXPECT_EQ(hal->uint32(speaker, kAudioDevicePropertyTransportType),
              UInt32(kAudioDeviceTransportTypeVirtual));
    // Identifiers are compared with their case, and one that is not known gives 0 instead of an
    // error.
    EXPECT_EQ(hal->deviceForUID("loftsoundspeaker"), 0u);
    EXPECT_EQ(hal->deviceForUID("Nothing"), 0u);
    // Both devices come from a single plug-in.
    EXPECT_EQ(hal->loadedPlugIns().size(), 1u);

    // The device list through the generic call, truncated to the room given.
    UInt32 size = 0;
    ASSERT_EQ(hal->getPropertyDataSize(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0,
                                       nullptr, size),
              0);
    // Two device numbers of four bytes each.
    EXPECT_EQ(size, 8u);
    AudioObjectID first = 0;
    // The size goes in as the room available and comes back as the bytes written. With 4 bytes the
    // call succeeds and gives the first device, rather than failing for lack of room.
    size = 4;
    ASSERT_EQ(hal->getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0,
                                   nullptr, size, &first),
              0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(first, speaker);
}

TEST_F(HALTest, RenumbersThePlugInsObjects) {
    // Has room for four numbers, so a plug-in that reported too many streams would show in the
    // returned size.
    AudioObjectID streams[4] = {};
    UInt32 size = sizeof streams;
    ASSERT_EQ(hal->getPropertyData(speaker, global(kAudioDevicePropertyStreams), 0, nullptr, size, streams),
              0);
    // 8 bytes are two streams; the loop and the format query below rely on both being there.
    ASSERT_EQ(size, 8u);
    for (int i = 0; i < 2; ++i) {
        // The stream numbers came out of property data, so they must have been translated into
        // numbers the HAL accepts in further calls. The owner they report has to be translated
        // back in the same way.
        EXPECT_EQ(hal->uint32(streams[i], kAudioObjectPropertyClass), UInt32(kAudioStreamClassID));
        EXPECT_EQ(hal->uint32(streams[i], kAudioObjectPropertyOwner), speaker);
    }
    // Direction 1 is an input stream.
    EXPECT_EQ(hal->uint32(streams[0], kAudioStreamPropertyDirection), 1u);
    AudioStreamBasicDescription format{};
    size = sizeof format;
    ASSERT_EQ(hal->getPropertyData(streams[0], global(kAudioStreamPropertyVirtualFormat), 0, nullptr, size,
                                   &format),
              0);
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    // The exact comparison also rules out the non-interleaved flag, so both channels share one
    // buffer.
    EXPECT_EQ(format.mFormatFlags, UInt32(kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked));
    EXPECT_EQ(hal->uint32(volumeControl(mic), kAudioObjectPropertyOwner), mic);
    // A device counts as related to itself, and its number inside the returned data is again the
    // one the HAL gave out.
    EXPECT_EQ(hal->uint32(mic, kAudioDevicePropertyRelatedDevices), mic);

    // The input side as a buffer list: one stereo buffer.
    alignas(AudioBufferList) unsigned char storage[64] = {};
    size = sizeof storage;
    const AudioObjectPropertyAddress input{kAudioDevicePropertyStreamConfiguration,
                                           kAudioObjectPropertyScopeInput, 0};
    // Scope selects the side of the device; the speaker has an input side too.
    ASSERT_EQ(hal->getPropertyData(speaker, input, 0, nullptr, size, storage), 0);
    const auto* list = reinterpret_cast<const AudioBufferList*>(storage);
    ASSERT_EQ(list->mNumberBuffers, 1u);
    EXPECT_EQ(list->mBuffers[0].mNumberChannels, 2u);
}

TEST_F(HALTest, OwnsTheBufferSize) {
    // 512 frames is the size before anyone sets one.
    EXPECT_EQ(hal->bufferFrameSize(speaker), 512u);
    EXPECT_EQ(hal->setBufferFrameSize(speaker, 256), 0);
    EXPECT_EQ(hal->bufferFrameSize(speaker), 256u);
    EXPECT_EQ(hal->uint32(speaker, kAudioDevicePropertyBufferFrameSize), 256u);
    // The size is kept per device, so changing the speaker leaves the microphone alone.
    EXPECT_EQ(hal->bufferFrameSize(mic), 512u);
    // Sizes that are too small or too large are refused, and the check after these two shows that
    // the earlier 256 stays in force.
    EXPECT_EQ(hal->setBufferFrameSize(speaker, 8), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(hal->setBufferFrameSize(speaker, 8192), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(hal->bufferFrameSize(speaker), 256u);
    const UInt32 frames = 1024;
    // The generic property call changes the same value as the dedicated method.
    EXPECT_EQ(hal->setPropertyData(mic, global(kAudioDevicePropertyBufferFrameSize), 0, nullptr, 4, &frames),
              0);
    EXPECT_EQ(hal->bufferFrameSize(mic), 1024u);
    bool settable = false;
    EXPECT_EQ(hal->isPropertySettable(mic, global(kAudioDevicePropertyBufferFrameSize), settable), 0);
    EXPECT_TRUE(settable);
    // An unknown device is an error when setting, while the getter has no status to return and
    // answers 0.
    EXPECT_EQ(hal->setBufferFrameSize(12345, 256), kAudioHardwareBadDeviceError);
    EXPECT_EQ(hal->bufferFrameSize(12345), 0u);
}

TEST_F(HALTest, VolumeChangesReachListeners) {
    const AudioObjectID control = volumeControl(speaker);
    std::vector<AudioObjectPropertySelector> heard;
    // The callback refers to locals of this test, and the token is what removes it again.
    const uint64_t token =
        hal->addPropertyListener(control, [&](AudioObjectID object, const auto& addresses) {
            EXPECT_EQ(object, control);
            // One notification can carry several changed properties, so all addresses are
            // collected.
            for (const auto& a : addresses)
                heard.push_back(a.mSelector);
        });
    ASSERT_EQ(setScalar(speaker, 0.5f), 0);
    // Checked straight after the change without waiting, so listeners have to be called before the
    // setter returns. One change is announced as two properties, since the decibel value follows
    // from the scalar.
    EXPECT_EQ(heard, (std::vector<AudioObjectPropertySelector>{kAudioLevelControlPropertyScalarValue,
                                                               kAudioLevelControlPropertyDecibelValue}));
    bool settable = false;
    EXPECT_EQ(hal->isPropertySettable(control, global(kAudioLevelControlPropertyScalarValue), settable), 0);
    EXPECT_TRUE(settable);
    hal->removePropertyListener(token);
    ASSERT_EQ(setScalar(speaker, 0.25f), 0);
    // Still the two entries from before: the second change came after the listener was removed.
    EXPECT_EQ(heard.size(), 2u);
}

TEST(HALPlugInFolders, NoBundleMeansNoDevice) {
    PlugInFolders folders;
    // The folders exist but hold no bundle.
    HAL hal(HAL::Options{folders.folders(), nullptr});
    EXPECT_TRUE(hal.devices().empty());
    EXPECT_EQ(hal.deviceForUID("LoftsoundSpeaker"), 0u);
    EXPECT_EQ(hal.deviceForUID("LoftsoundMic"), 0u);
    EXPECT_TRUE(hal.loadedPlugIns().empty());
    AudioDeviceIOProcID id = 0;
    // Object number 0 is what a failed lookup returns, so using it unchecked gives an error and
    // not a callback.
    EXPECT_EQ(hal.createIOProc(
                  0, [](auto...) {}, id),
              kAudioHardwareBadDeviceError);
    // Missing folders are no error either.
    HAL none(HAL::Options{{folders.system() / "absent"}, nullptr});
    EXPECT_TRUE(none.devices().empty());
}

TEST(HALPlugInFolders, TheFirstFolderWinsAndBrokenBundlesAreSkipped) {
    PlugInFolders folders;
    // The same bundle goes into both folders; the system one comes first in the search order.
    folders.installBuiltBundle(folders.system());
    folders.installBuiltBundle(folders.user());
    auto broken = [&](const std::string& name, const std::string& manifest) {
        const auto bundle = folders.user() / name;
        fs::create_directories(bundle);
        // Every broken bundle gets the real library, so its manifest is the one thing wrong with
        // it.
        fs::copy_file(PlugInFolders::builtBundle() / "LoftsoundDriver.so", bundle / "LoftsoundDriver.so");
        // An empty text means no manifest file is written at all, which is different from a file
        // that cannot be parsed.
        if (!manifest.empty()) std::ofstream(bundle / LOFTSOUND_PLUGIN_MANIFEST) << manifest;
    };
    // The type that the HAL accepts, shared by the manifests whose fault lies elsewhere.
    const std::string type = "\"type\": \"443ABAB8-E7B3-491A-B985-BEB9187030DB\"";
    broken("NoManifest.driver", "");
    broken("NotJSON.driver", "{library");
    // The library path climbs out of its own bundle, which must be refused even though the other
    // fields are in order.
    broken("Escapes.driver", "{\"library\": \"../../LoftsoundDriver.driver/LoftsoundDriver.so\", "
                             "\"factory\": \"Loftsound_Create\", " +
                                 type + "}");
    broken("WrongType.driver", "{\"library\": \"LoftsoundDriver.so\", \"factory\": \"Loftsound_Create\", "
                               "\"type\": \"00000000-0000-0000-0000-000000000000\"}");
    // Here the name is well formed but the library has no such function; in the next manifest the
    // name itself is not a valid symbol.
    broken("NoFactory.driver", "{\"library\": \"LoftsoundDriver.so\", \"factory\": \"Nope\", " + type + "}");
    broken("BadSymbol.driver", "{\"library\": \"LoftsoundDriver.so\", \"factory\": \"a b\", " + type + "}");

    HAL hal(HAL::Options{folders.folders(), nullptr});
    ASSERT_EQ(hal.loadedPlugIns().size(), 1u);
    // The surviving plug-in is the system copy, so the user copy of the same bundle was passed
    // over.
    EXPECT_EQ(hal.loadedPlugIns()[0].parent_path(), folders.system());
    // Two devices and not four: the duplicate did not register its devices a second time.
    EXPECT_EQ(hal.devices().size(), 2u);
}

TEST(HALShared, DefaultFoldersFollowXDGDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied into a string, because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::string keep = saved ? saved : "";
    setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
    auto folders = HAL::defaultPlugInFolders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], "/usr/local/lib/loftsound/Plug-Ins/HAL");
    EXPECT_EQ(folders[1], "/tmp/xdg-test/Loftsound/Plug-Ins/HAL");
    // With the variable gone, the user folder falls back to .local/share below the home directory.
    unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (home) {
        folders = HAL::defaultPlugInFolders();
        EXPECT_EQ(folders[1], fs::path(home) / ".local/share/Loftsound/Plug-Ins/HAL");
    }
    // Puts the old value back for the tests that run after this one in the same process. If there
    // was none, the variable is already unset.
    if (saved) setenv("XDG_DATA_HOME", keep.c_str(), 1);

    PlugInFolders custom;
    custom.installBuiltBundle(custom.user());
    // Replaces the process-wide HAL, so the next call to shared sees these folders.
    HAL::resetShared(HAL::Options{custom.folders(), nullptr});
    EXPECT_NE(HAL::shared().deviceForUID("LoftsoundSpeaker"), 0u);
    // Resets once more while the custom folder still exists, so no later test gets a shared HAL
    // that points to a removed directory.
    HAL::resetShared(HAL::Options{{}, nullptr});
    EXPECT_EQ(HAL::shared().deviceForUID("LoftsoundSpeaker"), 0u);
}
