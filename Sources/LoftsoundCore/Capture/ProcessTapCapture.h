#pragma once

#include "LoftsoundCore/Capture/HALCaptureTap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// One process the hardware layer knows: on Linux, a process with a PulseAudio playback stream.
// `bundleID` is the app's identity, its binary name (shared with the window list).
struct AudioProcessInfo {
    AudioObjectID objectID = 0;
    int32_t pid = 0;
    std::optional<std::string> bundleID;
    bool isRunningOutput = false;
    int32_t responsiblePID = 0;

    bool operator==(const AudioProcessInfo&) const = default;
};

// Captures sound straight from running processes: the whole machine but this application, or
// chosen apps only. The tap, its private aggregate device and the I/O procedure that writes wire
// format into the capture pipe (with the rollback of a failed start and the error texts) are
// HALCaptureTap's; this adds the process list and the capture service's provider.
class ProcessTapCapture : public HALCaptureTap {
public:
    using HALCaptureTap::HALCaptureTap;

    // Every process object of the layer whose process id can be read, in the layer's order.
    static std::vector<AudioProcessInfo> availableProcesses(const HAL& hal = HAL::shared());
    static bool systemOutputIsLoftsound(const HAL& hal = HAL::shared()) {
        return HALCaptureTap::systemOutputIsLoftsound(hal);
    }

    // Process taps always exist here: without a sound server a tap fails to be made, and the
    // whole-machine capture falls back to the virtual speaker with its log line.
    static CaptureTapProvider provider(HAL& hal = HAL::shared());

    // The process responsible for `pid` by the system's own function when it has one (looked up
    // once, by name); its answer below 1, or no such function, gives `pid` itself.
    using ResponsibleFunction = int (*)(int);
    static int32_t responsiblePID(int32_t pid);
    static int32_t responsiblePID(int32_t pid, ResponsibleFunction function);
};

} // namespace loftsound
