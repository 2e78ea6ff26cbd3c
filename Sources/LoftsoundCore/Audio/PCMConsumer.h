#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"

namespace loftsound {

// Takes each processed chunk from the sender (the server, the AAC worker). Called only on the
// sender thread, in list order; `capturedAtMs` is HostClock::nowMs() read just before this call,
// so a later consumer gets a later stamp when an earlier one is slow. Must not block on I/O.
class PCMConsumer {
public:
    virtual ~PCMConsumer() = default;
    virtual void consume(const PCMBuffer& chunk, double capturedAtMs) = 0;
};

} // namespace loftsound
