#pragma once

#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Server/ServerFeatures.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace loftsound {

class AudioBridge;
class ByteRing;
class GainStage;
class MicMonitor;

// Counters of one run's phone-microphone path, written wherever the path runs.
struct PhoneMicCounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> peak{0};
};

// The phone microphone (mono 16-bit, 48 kHz) on its way in: a page's binary frames on the server's
// queue, and the WebRTC pages' 10 ms blocks on the real-time playout thread. To stereo, through the
// microphone gain, into the phone-microphone ring that the bridge plays into the virtual
// microphone, and into the monitor's ring while it is on. Neither allocates nor blocks: the stereo
// is made a piece at a time on the stack.
struct PhoneMicPath {
    std::shared_ptr<GainStage> level;
    std::shared_ptr<MicMonitor> monitor;
    std::shared_ptr<ByteRing> ring;
    std::weak_ptr<PhoneMicCounters> counters;

    void operator()(std::span<const uint8_t> mono) const;
};

// The objects of one engine run. The capture pipe and the phone-microphone ring are shared with
// the capture service, the sender and the microphone callback, which keep them alive.
struct Runtime::Run {
    std::shared_ptr<Server> server;
    // The features composed on the server (the runtime sets the video's quality through them).
    ServerFeatures features;
    std::shared_ptr<AudioCaptureService> capture;
    std::shared_ptr<AudioSender> sender;
    std::shared_ptr<AACEncoderWorker> aacWorker;
    std::shared_ptr<PhoneMicCounters> phoneMic;
    // What shows the virtual devices to other apps while the run lasts (absent without a sound server).
    std::shared_ptr<void> virtualDevices;
    // Held while the capture is stopped or restarted, so that the statistics never read a process
    // tap that is being replaced (they try the lock and skip the capture figures when it is taken).
    std::mutex captureLock;
};

} // namespace loftsound
