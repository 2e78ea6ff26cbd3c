#pragma once

#include "LoftsoundCore/Audio/WireFormat.h"
#include "LoftsoundPlatform/PILock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace loftsound {

// A fixed-size byte ring between a real-time producer and a consumer thread. A write that does not
// fit drops the oldest bytes, so the ring always holds the newest audio; every byte thrown away
// (held bytes pushed out, or the head of a write longer than the whole ring) counts in overruns().
//
// Safe for any number of threads. The lock is priority-inheriting and held only for index
// arithmetic and at most two copies, never across an allocation, so write(data, count) may be
// called from a real-time thread.
class ByteRing {
public:
    // A capacity of 0 or less is a programming error and stops the process.
    explicit ByteRing(int64_t capacity);
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;

    int64_t capacity() const { return capacity_; }

    // Allocation-free; a count of 0 or less does nothing.
    void write(const uint8_t* data, int64_t count);
    void write(const PCMBuffer& buffer) { write(buffer.data(), int64_t(buffer.size())); }

    // Copies up to `count` of the oldest bytes out and returns how many were copied.
    int64_t read(uint8_t* into, int64_t count);
    // Up to `maxBytes` of the oldest bytes in a new buffer; nothing when maxBytes <= 0 or the ring
    // is empty. Allocates (outside the lock): not for real-time threads.
    std::optional<PCMBuffer> readData(int64_t maxBytes);

    int64_t available() const;
    // Empties the ring; overruns() keeps counting from where it was.
    void clear();
    // Total bytes thrown away since the ring was made; never reset.
    uint64_t overruns() const { return overruns_.load(std::memory_order_relaxed); }

private:
    const int64_t capacity_;
    std::unique_ptr<uint8_t[]> storage_;
    mutable PILock lock_;
    int64_t head_ = 0; // next write index
    int64_t tail_ = 0; // oldest held byte
    int64_t used_ = 0;
    std::atomic<uint64_t> overruns_{0};
};

} // namespace loftsound
