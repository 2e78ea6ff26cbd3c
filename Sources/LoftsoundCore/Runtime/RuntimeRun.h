#pragma once

#include "LoftsoundCore/Runtime/Runtime.h"

#include <atomic>
#include <memory>

namespace loftsound {

class AudioBridge;

// Counters of one run's phone-microphone path; the server's queue writes them.
struct PhoneMicCounters {
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> peak{0};
};

// The objects of one engine run. The capture pipe and the phone-microphone ring are shared with
// the capture service, the sender and the microphone callback, which keep them alive.
struct Runtime::Run {
    std::shared_ptr<Server> server;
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
