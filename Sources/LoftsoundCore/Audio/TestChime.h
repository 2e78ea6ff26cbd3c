#pragma once

#include "LoftsoundCore/Audio/PCMProcessor.h"
#include "LoftsoundPlatform/PILock.h"

#include <cstddef>

namespace loftsound {

// Plays a queued sound in place of the captured one: while it lasts each chunk is replaced by its
// next bytes, the last piece padded with silence; then the captured sound passes again.
class TestChime : public PCMProcessor {
public:
    // Queues a whole new chime; one still playing is replaced. Any thread but the sender's.
    void play();
    // Queues any wire-format sound the same way.
    void play(PCMBuffer sound);
    bool isPlaying() const;

    // Sender thread: copies the next bytes out under the lock; never allocates or frees.
    void process(PCMBuffer& chunk) override;

private:
    mutable PILock lock_;
    // What is still to play is queued_[position_, end). The buffer is only swapped under the lock,
    // so the sender thread never frees it.
    PCMBuffer queued_;
    size_t position_ = 0;
};

} // namespace loftsound
