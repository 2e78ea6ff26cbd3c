#pragma once

#include "LoftsoundPlatform/SerialQueue.h"

#include <cstdint>
#include <memory>

namespace loftsound {

// For handlers given to the daemon library, which run on its thread: hops `work` onto the owner's
// queue with only weak references, and runs it there while the owner lives and still holds the
// connection of `forGeneration`. Reports from a connection that a later one (or stop) replaced are
// dropped. The owner keeps a `generation` counter, touched only on its queue.
template <class Owner, class Work>
void onQueueIfCurrent(const std::weak_ptr<Owner>& weak, const std::weak_ptr<SerialQueue>& queue,
                      std::uint64_t forGeneration, Work work) {
    auto target = queue.lock();
    if (!target) return;
    target->async([weak, forGeneration, work = std::move(work)] {
        auto self = weak.lock();
        if (self && self->generation == forGeneration) work(*self);
    });
}

} // namespace loftsound
