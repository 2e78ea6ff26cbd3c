#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// What the fuzz targets of the wire readers share: an input is a read size (its first byte; 0 for
// everything in one read) and the stream that a connection hands over in reads of that size.
namespace loftsound::fuzz {

// A failed expectation ends the run as a crash, so the fuzzer keeps the input.
inline void check(bool condition) {
    if (!condition) std::abort();
}

// `read(stream, size, readSize)` gives the same result for the input's stream read whole and read
// in pieces of the input's read size: a reader's results never depend on the read boundaries.
template <class Read> void checkSameInPieces(const uint8_t* data, size_t size, Read&& read) {
    if (size == 0) return;
    const size_t pieces = data[0] == 0 ? size : data[0];
    check(read(data + 1, size - 1, size) == read(data + 1, size - 1, pieces));
}

enum class Step { needMore, took, stop };

// Appends `stream` to `buffer` in reads of `readSize` bytes; after each read calls `take(buffer)`
// until it needs more (and then must have left the buffer as it was) or stops. Whatever it took
// must have come off the buffer.
template <class Take>
void readInPieces(const uint8_t* stream, size_t size, size_t readSize, std::vector<uint8_t>& buffer,
                  Take&& take) {
    for (size_t at = 0; at < size;) {
        const size_t n = std::min(readSize, size - at);
        buffer.insert(buffer.end(), stream + at, stream + at + n);
        at += n;
        for (;;) {
            const size_t before = buffer.size();
            const Step step = take(buffer);
            if (step == Step::stop) return;
            check(step == Step::needMore ? buffer.size() == before : buffer.size() < before);
            if (step == Step::needMore) break;
        }
    }
}

} // namespace loftsound::fuzz
