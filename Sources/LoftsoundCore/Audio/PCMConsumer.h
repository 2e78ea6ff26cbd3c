#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"

namespace loftsound {

// Takes each processed chunk from the sender (the server, the AAC worker). Called only on the
// sender thread, in list order; `capturedAtMs` is HostClock::nowMs() read just before this call,
// so a later consumer gets a later stamp when an earlier one is slow. The sender thread is
// real-time: a consumer only hands the chunk to a thread of its own (a ChunkHandOff), and neither
// allocates nor waits on a lock that does not lend its priority.
class PCMConsumer {
public:
    virtual ~PCMConsumer() = default;
    virtual void consume(const PCMBuffer& chunk, double capturedAtMs) = 0;
};

} // namespace loftsound
