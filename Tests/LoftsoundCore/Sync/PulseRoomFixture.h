#pragma once

#include "LoftsoundHALPulse/PulseTestSupport.h"

#include "LoftsoundHAL/HAL.h"
#include "LoftsoundHALPulse/PulseAudioBackend.h"

#include <memory>
#include <string>
#include <vector>

namespace loftsound::test {

// A room on the binary's private sound server: a null sink "room" whose monitor a remapped source
// "room_mic" presents as a built-in microphone, and our hardware layer on that server alone.
class PulseRoomFixture : public PulseFixture {
protected:
    // Loads the room, then runs `more` (further pactl commands), opens the backend and the hardware
    // layer and waits until the backend lists the room's microphone and every source in `sources`.
    void openRoom(const std::vector<std::vector<std::string>>& more = {},
                  std::vector<std::string> sources = {}) {
        daemon_.run(
            {"pactl", "load-module", "module-null-sink", "sink_name=room", "rate=48000", "channels=2"});
        daemon_.run({"pactl", "load-module", "module-remap-source", "master=room.monitor",
                     "source_name=room_mic", "source_properties='device.bus=pci device.description=Room'"});
        for (const auto& command : more)
            daemon_.run(command);
        backend_ = std::make_shared<PulseAudioBackend>(backendOptions());
        ASSERT_TRUE(backend_->isAvailable());
        HAL::Options halOptions;
        halOptions.plugInFolders = {};
        halOptions.backend = backend_;
        hal_ = std::make_unique<HAL>(halOptions);
        sources.push_back("room_mic");
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto devices = backend_->devices();
                return std::all_of(sources.begin(), sources.end(), [&](const std::string& source) {
                    return std::any_of(devices.begin(), devices.end(), [&](const BackendDevice& device) {
                        return device.uid == "pulse-source:" + source;
                    });
                });
            },
            std::chrono::seconds(10)));
    }

    std::shared_ptr<PulseAudioBackend> backend_;
    std::unique_ptr<HAL> hal_;
};

} // namespace loftsound::test
