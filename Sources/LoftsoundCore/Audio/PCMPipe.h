#pragma once

#include "LoftsoundCore/Audio/ByteRing.h"
#include "LoftsoundPlatform/Semaphore.h"

namespace loftsound {

// A ByteRing paired with a counting semaphore: the producer writes and signals once per write, the
// reader sleeps on the semaphore and drains. Because every write adds a count, a reader that drained
// everything at one wake-up may later wake to an empty ring.
//
// Real-time producers write with ring().write(data, count) from their own scratch buffer and then
// call signal().signal() themselves; that is the same as write(buffer) without the allocation.
class PCMPipe {
public:
    // Holds `seconds` of wire-format audio: int(seconds * 48000) frames.
    explicit PCMPipe(double seconds);
    PCMPipe(const PCMPipe&) = delete;
    PCMPipe& operator=(const PCMPipe&) = delete;

    ByteRing& ring() { return ring_; }
    Semaphore& signal() { return signal_; }

    void write(const PCMBuffer& buffer);
    // Wakes the reader without writing, so that it sees its stop flag.
    void wakeReader() { signal_.signal(); }

private:
    ByteRing ring_;
    Semaphore signal_{0};
};

} // namespace loftsound
