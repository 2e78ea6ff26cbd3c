#pragma once

#include "LoftsoundCore/Audio/ByteRing.h"
#include "LoftsoundCore/Audio/PCMProcessor.h"

#include <atomic>
#include <cstdint>

namespace loftsound {

// Mixes the phone's microphone into the outgoing sound so the user can hear themselves. The owner's
// phone-microphone path writes stereo wire-format audio into micRing() while the monitor is on;
// mixing starts once a 40 ms cushion is waiting, and a chunk that finds too little re-arms it, so
// the monitored voice does not stutter chunk by chunk.
class MicMonitor : public PCMProcessor {
public:
    static constexpr int64_t ringBytes = 192000;  // one second
    static constexpr int64_t cushionBytes = 7680; // 40 ms

    MicMonitor();

    void setEnabled(bool enabled) { enabled_.store(enabled); }
    bool isEnabled() const { return enabled_.load(); }
    ByteRing& micRing() { return micRing_; }

    // Sender thread only (the cushion state and scratch buffer are its own).
    void process(PCMBuffer& chunk) override;

private:
    std::atomic<bool> enabled_{false};
    ByteRing micRing_{ringBytes};
    bool cushionReached_ = false;
    // Phone audio read for one chunk; grows only past the sender's largest chunk.
    PCMBuffer scratch_;
};

} // namespace loftsound
