/*
 * Keeps the newest bytes of a stream in a circular buffer whose indices change only under the
 * lock. After each operation head_ equals (tail_ + used_) % capacity_; used_ is kept separately
 * because head_ and tail_ coincide both when the ring is empty and when it is full. Nothing here
 * rounds to whole frames, so the callers' sizes decide whether tail_ stays on a frame boundary.
 */
#include "LoftsoundCore/Audio/ByteRing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace loftsound {

ByteRing::ByteRing(int64_t capacity) : capacity_(capacity) {
    if (capacity <= 0) {
        std::fprintf(stderr, "ByteRing: capacity must be positive (got %lld)\n", (long long)capacity);
        std::abort();
    }
    storage_ = std::make_unique<uint8_t[]>(size_t(capacity)); // value-initialised: zero-filled
}

void ByteRing::write(const uint8_t* data, int64_t count) {
    if (count <= 0) return;
    std::lock_guard guard(lock_);
    uint64_t dropped = 0;
    if (count > capacity_) {
        // Only the newest capacity_ bytes can be kept; the head of the write is lost like any
        // other dropped audio and is counted as such.
        dropped += uint64_t(count - capacity_);
        data += count - capacity_;
        count = capacity_;
    }
    const int64_t free = capacity_ - used_;
    // Makes room by moving tail_ past the oldest bytes. With capacity 8, tail_ 0 and 6 bytes held,
    // writing 4 drops 2 and leaves tail_ at 2.
    if (count > free) {
        const int64_t drop = count - free;
        tail_ = (tail_ + drop) % capacity_;
        used_ -= drop;
        dropped += uint64_t(drop);
    }
    // The copy splits at the end of storage: in that example head_ is 6, so 2 bytes go there and 2
    // at index 0.
    const int64_t first = std::min(count, capacity_ - head_);
    std::memcpy(storage_.get() + head_, data, size_t(first));
    if (count > first) std::memcpy(storage_.get(), data + first, size_t(count - first));
    head_ = (head_ + count) % capacity_;
    used_ += count;
    if (dropped > 0) overruns_.fetch_add(dropped, std::memory_order_relaxed);
}

int64_t ByteRing::read(uint8_t* into, int64_t count) {
    if (count <= 0) return 0;
    std::lock_guard guard(lock_);
    const int64_t n = std::min(used_, count);
    if (n == 0) return 0;
    const int64_t first = std::min(n, capacity_ - tail_);
    std::memcpy(into, storage_.get() + tail_, size_t(first));
    if (n > first) std::memcpy(into + first, storage_.get(), size_t(n - first));
    tail_ = (tail_ + n) % capacity_;
    used_ -= n;
    return n;
}

std::optional<PCMBuffer> ByteRing::readData(int64_t maxBytes) {
    if (maxBytes <= 0) return std::nullopt;
    // The lock is released between this check and the read, so held only sizes the buffer; the
    // read decides how many bytes are returned.
    const int64_t held = available();
    if (held == 0) return std::nullopt;
    // Allocated outside the lock; the ring may shrink meanwhile (a concurrent reader or clear).
    PCMBuffer buffer(size_t(std::min(held, maxBytes)));
    const int64_t n = read(buffer.data(), int64_t(buffer.size()));
    if (n == 0) return std::nullopt;
    buffer.resize(size_t(n));
    return buffer;
}

int64_t ByteRing::available() const {
    std::lock_guard guard(lock_);
    return used_;
}

void ByteRing::clear() {
    std::lock_guard guard(lock_);
    head_ = 0;
    tail_ = 0;
    used_ = 0;
}

} // namespace loftsound
