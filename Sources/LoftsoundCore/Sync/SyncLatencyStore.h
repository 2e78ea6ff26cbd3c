#pragma once

#include <map>
#include <optional>
#include <string>

namespace loftsound {

// Where the sync hub keeps its per-device latencies between runs. The runtime backs it with its
// "sync-latencies.json"; tests use a map. The hub calls `load` once when the store is attached and
// `save` after every change, with the whole map, one call at a time and never under its own lock.
class SyncLatencyStore {
public:
    using Latencies = std::map<std::string, double>;

    virtual ~SyncLatencyStore() = default;
    // The stored map; none when there is nothing usable (the hub then starts without latencies).
    virtual std::optional<Latencies> load() = 0;
    // Replaces what is stored; false when it could not be written (the hub keeps its map).
    virtual bool save(const Latencies& latencies) = 0;
};

} // namespace loftsound
