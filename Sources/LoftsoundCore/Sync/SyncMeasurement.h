#pragma once

#include <optional>
#include <string>

namespace loftsound {

// The result of one auto-sync measurement of one device, as the interface shows it. Identified by
// its device id.
struct SyncMeasurement {
    std::string deviceID;
    std::string name;
    std::optional<double> latenessMs; // none when too few blips were heard
    int blipsHeard = 0;
    int blipsPlayed = 0;

    bool operator==(const SyncMeasurement&) const = default;
};

} // namespace loftsound
