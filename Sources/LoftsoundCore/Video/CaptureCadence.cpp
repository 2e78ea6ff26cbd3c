#include "LoftsoundCore/Video/CaptureCadence.h"

#include "LoftsoundCore/Platform/HostClock.h"

#include <algorithm>
#include <cstdio>

namespace loftsound {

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
    char line[256];
    std::snprintf(line, sizeof line,
                  "video capture (%s): %.1f fps from the source, longest gap %.0f ms, %lld idle callbacks",
                  sourceLabel.c_str(), double(frames) / elapsed, longestGapMs,
                  static_cast<long long>(idleCallbacks));
    frames = 0;
    idleCallbacks = 0;
    longestGapMs = 0;
    lastFrameMs = 0;
    since = now;
    return std::string(line);
}

} // namespace loftsound
