#pragma once

#include "LoftsoundCore/Capture/AudioBridge.h"
#include "LoftsoundHAL/FakeAudioBackend.h"
#include "LoftsoundHAL/HAL.h"
#include "Support/Eventually.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace loftsound::test {

// The plug-in bundle as the build makes it.
inline std::filesystem::path builtPlugInFolder() {
    return std::filesystem::path(LOFTSOUND_BINARY_DIR) / "Driver";
}

// A hardware layer that loads the freshly built plug-in, beside a fake machine with two devices of
// its own. No sound server is involved.
struct DeviceFixture {
    std::shared_ptr<FakeAudioBackend> backend = [] {
        auto b = std::make_shared<FakeAudioBackend>();
        BackendDevice speakers;
        speakers.uid = "builtin-speakers";
        speakers.name = "Built-in Audio";
        speakers.outputChannels = 2;
        BackendDevice headset;
        headset.uid = "usb-headset";
        headset.name = "USB Headset";
        headset.inputChannels = 1;
        headset.outputChannels = 2;
        b->setDevices({speakers, headset});
        b->setDefaultOutputUID("builtin-speakers");
        return b;
    }();
    std::unique_ptr<HAL> hal;

    explicit DeviceFixture(std::vector<std::filesystem::path> folders = {builtPlugInFolder()}) {
        hal = std::make_unique<HAL>(HAL::Options{std::move(folders), backend});
    }
};

} // namespace loftsound::test
