#pragma once

#include "LoftsoundCore/Network/LocalAddress.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loftsound {

// The "/info" document: what a page learns about the server and about how it reaches it.
struct StatusDocument {
    int listeners = 0;                        // PCM listeners now
    std::string build;                        // the web assets' version
    std::optional<double> syncDelayMs;        // present while synced playback is on
    bool lowDataMode = false;                 // reported only while synced playback is off
    std::optional<int64_t> galaRevision;      // the event store's revision, when there is one
    std::optional<std::string> computerName;  // the user-visible name of this computer
    std::string peer;                         // the client's peer label
    std::vector<LocalAddress> localAddresses; // this computer's usable addresses

    nlohmann::json json() const;
};

} // namespace loftsound
