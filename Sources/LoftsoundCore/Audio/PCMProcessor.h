#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"

namespace loftsound {

// One in-place step of the sender's chain (chime, output gain, microphone monitor). Called only on
// the sender thread, one chunk at a time: no logging, no blocking I/O, locks held only to copy.
class PCMProcessor {
public:
    virtual ~PCMProcessor() = default;
    virtual void process(PCMBuffer& chunk) = 0;
};

} // namespace loftsound
