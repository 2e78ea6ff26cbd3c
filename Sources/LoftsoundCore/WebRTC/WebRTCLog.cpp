/*
 * Hands each diagnostic line to the installed sink or, when there is none, to the systemd journal;
 * one mutex guards the sink that both functions share.
 */
#include "LoftsoundCore/WebRTC/WebRTCLog.h"

#include <systemd/sd-journal.h>

#include <mutex>
#include <syslog.h>

namespace loftsound::WebRTCLog {

namespace {
std::mutex sinkLock;
std::function<void(const std::string&)>& currentSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}
} // namespace

void setSink(std::function<void(const std::string&)> sink) {
    std::lock_guard guard(sinkLock);
    currentSink() = std::move(sink);
}

void diagnostic(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        // The sink is copied under the lock but called after its release, so it can itself log or
        // replace the sink without deadlocking.
        std::lock_guard guard(sinkLock);
        sink = currentSink();
    }
    if (sink) {
        sink(line);
        return;
    }
    sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%i", LOG_NOTICE, "SYSLOG_IDENTIFIER=%s",
                    "com.loftsound.webrtc", "LOFTSOUND_CATEGORY=%s", "io", nullptr);
}

} // namespace loftsound::WebRTCLog
