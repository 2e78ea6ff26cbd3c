/*
 * Compares each callback count with its baseline and turns a standstill into up to three restarts,
 * then a single gave-up report; later growth gives a recovered report and restores the full number
 * of restarts.
 */
#include "LoftsoundCore/Capture/CaptureHealthWatchdog.h"

namespace loftsound {

std::string CaptureHealthAction::description() const {
    switch (kind) {
    case Kind::restart:
        return "restart(attempt: " + std::to_string(attempt) + ")";
    case Kind::recovered:
        return "recovered";
    case Kind::gaveUp:
        return "gaveUp";
    }
    return "?";
}

std::optional<CaptureHealthAction> CaptureHealthWatchdog::tick(uint64_t callbackCount) {
    // A count that fell below the baseline comes from a fresh counter.
    if (callbackCount < lastCount) lastCount = 0;
    if (callbackCount > lastCount) {
        lastCount = callbackCount;
        staleTicks = 0;
        if (restarts > 0 || hasGivenUp) {
            restarts = 0;
            hasGivenUp = false;
            return CaptureHealthAction::recovered();
        }
        return std::nullopt;
    }
    if (hasGivenUp) return std::nullopt;
    staleTicks += 1;
    if (staleTicks < ticksBeforeRestart) return std::nullopt;
    staleTicks = 0;
    // With a count stuck at 0 from the first tick, ticks 2, 4 and 6 give restarts 1, 2 and 3, and
    // tick 8 gives up.
    if (restarts >= maxRestarts) {
        hasGivenUp = true;
        return CaptureHealthAction::gaveUp();
    }
    restarts += 1;
    lastCount = callbackCount;
    return CaptureHealthAction::restart(restarts);
}

} // namespace loftsound
