#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace loftsound {

// Frame statistics of one capture source, reported as one line at most every five seconds.
// Lives on the source's queue.
struct CaptureCadence {
    using Clock = std::chrono::steady_clock;

    int64_t frames = 0;                     // complete frames in this period
    int64_t idleCallbacks = 0;              // callbacks without a usable frame in this period
    double longestGapMs = 0;                // longest time between two frames in this period
    double lastFrameMs = 0;                 // host time of the last frame; 0 = none in this period
    Clock::time_point since = Clock::now(); // start of the period

    // Records one complete frame now; returns the report line when the period (5 s) has ended
    // and starts a new one. The label is "window" or "screen".
    std::optional<std::string> recordFrame(const std::string& sourceLabel);
    // The same at a given host time (ms) and period clock reading.
    std::optional<std::string> recordFrame(const std::string& sourceLabel, double nowMs,
                                           Clock::time_point now);
    void recordIdleCallback() { ++idleCallbacks; }
};

} // namespace loftsound
