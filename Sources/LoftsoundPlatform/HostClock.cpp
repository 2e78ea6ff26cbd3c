#include "LoftsoundPlatform/HostClock.h"

#include <cassert>
#include <cmath>
#include <ctime>

namespace loftsound::HostClock {

double ticksPerMs() {
    // CLOCK_MONOTONIC counts nanoseconds; kept as a function so that the conversion has one home.
    return 1'000'000.0;
}

uint64_t nowTicks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

double nowMs() { return double(nowTicks()) / ticksPerMs(); }

double milliseconds(uint64_t fromTicks) { return double(fromTicks) / ticksPerMs(); }

uint64_t ticks(double fromMilliseconds) {
    const double product = fromMilliseconds * ticksPerMs();
    assert(std::isfinite(product) && product > -1.0 && product < 18446744073709551616.0);
    if (!(product > 0.0)) return 0;
    return uint64_t(product);
}

} // namespace loftsound::HostClock
