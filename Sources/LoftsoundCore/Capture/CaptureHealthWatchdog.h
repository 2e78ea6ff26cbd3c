#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace loftsound {

// What the capture watchdog asks its owner to do.
struct CaptureHealthAction {
    enum class Kind { restart, recovered, gaveUp };
    Kind kind;
    int attempt = 0; // 1 to maxRestarts for restart, else 0

    static CaptureHealthAction restart(int attempt) { return {Kind::restart, attempt}; }
    static CaptureHealthAction recovered() { return {Kind::recovered, 0}; }
    static CaptureHealthAction gaveUp() { return {Kind::gaveUp, 0}; }
    bool operator==(const CaptureHealthAction&) const = default;
    std::string description() const;
};

// Turns the capture's callback count, sampled every half second by the runtime, into restart,
// recovered and gave-up actions. A plain record: the runtime makes a fresh one at every start and
// ticks it on its watchdog queue only.
//
// The count at a restart is kept as the baseline. Capture from the virtual speaker keeps the
// bridge's running total across restarts, so measuring from 0 would report "recovered" at the
// first step after every restart even when no callback came, and a dead capture would flap between
// restart and recovered forever. A count below the baseline means a new counter (a new process tap
// starts at 0): then any count above 0 is growth.
struct CaptureHealthWatchdog {
    static constexpr int ticksBeforeRestart = 2;
    static constexpr int maxRestarts = 3;

    uint64_t lastCount = 0; // the count at the last step that saw it grow, or at the last restart
    int staleTicks = 0;
    int restarts = 0; // since the last recovery
    bool hasGivenUp = false;

    std::optional<CaptureHealthAction> tick(uint64_t callbackCount);
};

} // namespace loftsound
