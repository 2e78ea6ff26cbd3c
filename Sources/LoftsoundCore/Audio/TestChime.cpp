/*
 * Overwrites outgoing chunks with a queued sound, tracking progress by a byte position that shares
 * a lock with the buffer.
 */
#include "LoftsoundCore/Audio/TestChime.h"

#include "LoftsoundCore/Audio/TestTone.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace loftsound {

void TestChime::play() {
    play(TestTone::chime());
}

void TestChime::play(PCMBuffer sound) {
    {
        std::lock_guard guard(lock_);
        queued_.swap(sound);
        position_ = 0;
    }
    // `sound` now holds the old queue and is freed here, outside the lock.
}

bool TestChime::isPlaying() const {
    std::lock_guard guard(lock_);
    return position_ < queued_.size();
}

void TestChime::process(PCMBuffer& chunk) {
    size_t taken;
    {
        std::lock_guard guard(lock_);
        // Zero once the queue is used up or was never filled, which leaves the captured chunk as
        // it is. position_ never passes the end, so the subtraction cannot wrap.
        taken = std::min(queued_.size() - position_, chunk.size());
        if (taken == 0) return;
        std::memcpy(chunk.data(), queued_.data() + position_, taken);
        position_ += taken;
    }
    std::memset(chunk.data() + taken, 0, chunk.size() - taken);
}

} // namespace loftsound
