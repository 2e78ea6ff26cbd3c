#include "LoftsoundCore/Video/CaptureCadence.h"

#include "LoftsoundPlatform/HostClock.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace loftsound {

namespace {

// printf's %.Nf without the process locale (the interface may set one with a decimal comma).
std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) value = 0;
    char text[512]; // the largest double has 309 integer digits
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, result.ptr);
}

} // namespace

std::optional<std::string> CaptureCadence::recordFrame(const std::string& sourceLabel) {
    return recordFrame(sourceLabel, HostClock::nowMs(), Clock::now());
}

std::optional<std::string> CaptureCadence::recordFrame(const std::string& sourceLabel, double nowMs,
                                                       Clock::time_point now) {
    if (lastFrameMs > 0) longestGapMs = std::max(longestGapMs, nowMs - lastFrameMs);
    lastFrameMs = nowMs;
    frames += 1;
    // The period is timed on the monotonic clock, so a wall-clock step can neither stall the
    // report nor bend its frame rate.
    const double elapsed = std::chrono::duration<double>(now - since).count();
    if (!(elapsed >= 5)) return std::nullopt;
    std::string line = "video capture (" + sourceLabel + "): " + fixed(double(frames) / elapsed, 1) +
                       " fps from the source, longest gap " + fixed(longestGapMs, 0) + " ms, " +
                       std::to_string(idleCallbacks) + " idle callbacks";
    frames = 0;
    idleCallbacks = 0;
    longestGapMs = 0;
    lastFrameMs = 0;
    since = now;
    return line;
}

} // namespace loftsound
