/*
 * Keeps the newest audio frames in a circular buffer, tracked by a write position and a fill
 * count. The oldest frame's position is derived from those two, so lowering the count alone
 * discards old audio. Paced reading decides under the lock whether to start or skip ahead, then
 * copies under a second lock.
 */
#include "LoftsoundHALPulse/FrameRing.h"

#include <algorithm>
#include <mutex>

namespace loftsound {

FrameRing::FrameRing(size_t capacityFrames)
    : storage_(std::max<size_t>(capacityFrames, 1) * channels),
      capacity_(std::max<size_t>(capacityFrames, 1)) {}

void FrameRing::write(const float* frames, size_t count) {
    if (count == 0) return;
    // A block larger than the ring keeps only its last frames, so the two copies below never
    // overlap.
    if (count > capacity_) {
        frames += (count - capacity_) * channels;
        count = capacity_;
    }
    std::lock_guard guard(lock_);
    size_t first = std::min(count, capacity_ - head_);
    std::copy(frames, frames + first * channels, storage_.begin() + static_cast<ptrdiff_t>(head_ * channels));
    std::copy(frames + first * channels, frames + count * channels, storage_.begin());
    head_ = (head_ + count) % capacity_;
    used_ = std::min(capacity_, used_ + count);
}

template <class Op> size_t FrameRing::take(size_t count, Op op) {
    std::lock_guard guard(lock_);
    size_t n = std::min(count, used_);
    // Adding the capacity first keeps the unsigned subtraction from wrapping: head 3, used 5,
    // capacity 8 gives tail 6, so five frames are handed over as 2, then 3 from the start.
    size_t tail = (head_ + capacity_ - used_) % capacity_;
    size_t first = std::min(n, capacity_ - tail);
    op(storage_.data() + tail * channels, 0, first);
    op(storage_.data(), first, n - first);
    used_ -= n;
    return n;
}

size_t FrameRing::read(float* out, size_t count) {
    return take(count, [out](const float* src, size_t at, size_t frames) {
        std::copy(src, src + frames * channels, out + at * channels);
    });
}

size_t FrameRing::mixInto(float* out, size_t count) {
    return take(count, [out](const float* src, size_t at, size_t frames) {
        float* dst = out + at * channels;
        for (size_t i = 0; i < frames * channels; ++i)
            dst[i] += src[i];
    });
}

size_t FrameRing::trim(size_t keep) {
    std::lock_guard guard(lock_);
    if (used_ <= keep) return 0;
    size_t dropped = used_ - keep;
    used_ = keep;
    return dropped;
}

size_t FrameRing::available() {
    std::lock_guard guard(lock_);
    return used_;
}

void FrameRing::clear() {
    std::lock_guard guard(lock_);
    used_ = 0;
    primed_ = false;
}

size_t FrameRing::pull(float* out, size_t count, bool mix) {
    {
        std::lock_guard guard(lock_);
        if (!primed_) {
            // Needs a capacity of at least count + marginFrames, or reading never starts.
            if (used_ < count + marginFrames) return 0;
            primed_ = true;
        }
        // For 512 frames, more than 5312 waiting becomes 2432, leaving 1920 after the read.
        if (used_ > count + maxWaitingFrames) used_ = count + marginFrames;
        if (used_ < count) primed_ = false; // this read drains it: wait for the margin next time
    }
    return mix ? mixInto(out, count) : read(out, count);
}

} // namespace loftsound
