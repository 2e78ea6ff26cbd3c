/*
 * Gives each test a HAL of its own, built over private plug-in folders into which the built driver
 * bundle has just been copied. The folder helper owns the tree on disk, and the fixture installs
 * the bundle, constructs the HAL with both folders and then looks up the two devices by UID. The
 * helpers below it reach a device's volume through its control object, not through the device
 * itself.
 */
#pragma once

#include "LoftsoundDriver/PlugInInterface.h"
#include "LoftsoundHAL/HAL.h"
#include "Support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace loftsound::test {

namespace fs = std::filesystem;

// A private pair of plug-in folders (system, user) under a fresh temporary folder; the built bundle
// is copied into the user folder unless a test wants none.
class PlugInFolders {
public:
    PlugInFolders() {
        std::random_device random;
        // Two random draws go into the name, so test programs running side by side do not share a
        // folder.
        root_ = fs::temp_directory_path() /
                ("loftsound-hal-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(system());
        fs::create_directories(user());
    }
    ~PlugInFolders() {
        // The error_code overload reports a failed removal instead of throwing, which in a
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path system() const { return root_ / "system/Plug-Ins/HAL"; }
    fs::path user() const { return root_ / "user/Loftsound/Plug-Ins/HAL"; }
    std::vector<fs::path> folders() const { return {system(), user()}; }

    static fs::path builtBundle() { return fs::path(LOFTSOUND_BINARY_DIR) / "Driver/LoftsoundDriver.driver"; }
    void installBuiltBundle(const fs::path& folder) const {
        fs::copy(builtBundle(), folder / "LoftsoundDriver.driver", fs::copy_options::recursive);
    }

private:
    fs::path root_;
};

class HALTest : public ::testing::Test {
protected:
    void SetUp() override {
        folders.installBuiltBundle(folders.user());
        HAL::Options options;
        options.plugInFolders = folders.folders();
        hal = std::make_unique<HAL>(options);
        speaker = hal->deviceForUID("LoftsoundSpeaker");
        mic = hal->deviceForUID("LoftsoundMic");
        // A fatal failure in SetUp keeps the test body from running, so the tests use both IDs
        // without checking them.
        ASSERT_NE(speaker, 0u);
        ASSERT_NE(mic, 0u);
    }

    // The device's one volume control, from its control list.
    AudioObjectID volumeControl(AudioObjectID device) {
        AudioObjectID control = 0;
        UInt32 size = sizeof control;
        const AudioObjectPropertyAddress address{kAudioObjectPropertyControlList,
                                                 kAudioObjectPropertyScopeGlobal, 0};
        EXPECT_EQ(hal->getPropertyData(device, address, 0, nullptr, size, &control), 0);
        return control;
    }

    OSStatus setScalar(AudioObjectID device, Float32 scalar) {
        const AudioObjectPropertyAddress address{kAudioLevelControlPropertyScalarValue,
                                                 kAudioObjectPropertyScopeGlobal, 0};
        return hal->setPropertyData(volumeControl(device), address, 0, nullptr, sizeof scalar, &scalar);
    }

    // Declared before hal and so destroyed after it: the plug-in files stay on disk until the
    // layer has gone.
    PlugInFolders folders;
    std::unique_ptr<HAL> hal;
    AudioObjectID speaker = 0, mic = 0;
};

} // namespace loftsound::test
