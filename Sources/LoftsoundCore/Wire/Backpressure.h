#pragma once

#include <cstdint>

namespace loftsound {

// A group's limits on a member's unsent backlog.
struct Backpressure {
    int64_t highWaterBytes = 0;   // above this backlog a client starts to be throttled
    int64_t lowWaterBytes = 0;    // at or below this a throttled client is served again
    double evictAfterSeconds = 0; // how long a client may stay throttled; finite, not negative
};

} // namespace loftsound
