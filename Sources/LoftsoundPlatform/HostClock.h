#pragma once

#include <cstdint>

namespace loftsound {

// The host clock ("Mac time" in the wire protocols): CLOCK_MONOTONIC, in milliseconds.
// Host ticks are nanoseconds, so ticksPerMs is 1e6; callers still go through these helpers.
namespace HostClock {

double ticksPerMs();
double nowMs();
uint64_t nowTicks();
double milliseconds(uint64_t fromTicks);
// Non-negative finite durations only; a value between -1 and 0 gives 0.
uint64_t ticks(double fromMilliseconds);

} // namespace HostClock
} // namespace loftsound
